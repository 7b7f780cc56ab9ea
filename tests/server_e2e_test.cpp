// The local server's connections, against the real installer on a real
// loopback port: only the installer's own user is answered, a connection
// carries several requests and is closed once idle, and the event stream
// pushes the run's progress in order and resumes where a client left off.
// Streamed request bodies are served by the connection machinery itself
// (httpServer) on a real loopback port, with routes made for the test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <cstdio>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "http_server.h"
#include "test_support.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// One answer read from a connection: status, head and body (by
// Content-Length). A status of 0 means the connection closed or nothing
// whole came within the (generous) limit.
struct answer {
  int status = 0;
  std::string head;
  std::string body;
};

// Reads exactly one answer, leaving anything after it in `pending`.
answer readAnswer(int fd, std::string& pending) {
  answer a;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  auto more = [&] {
    char buf[65536];
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos)
    if (!more()) return a;
  a.head = pending.substr(0, end + 2);
  size_t length = 0;
  if (size_t at = a.head.find("Content-Length: "); at != std::string::npos) length = std::stoul(a.head.substr(at + 16));
  while (pending.size() < end + 4 + length)
    if (!more()) return a;
  a.body = pending.substr(end + 4, length);
  pending.erase(0, end + 4 + length);
  a.status = std::atoi(a.head.c_str() + 9);
  return a;
}

std::string get(const std::string& path, int port, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n";
}

// Whether the server closed the connection within `limit` (reading and
// dropping anything that comes before the close).
bool closedWithin(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    if (recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

// ---- Its own user only ----

struct routeCase {
  const char* method;
  const char* path;
};

const routeCase everyRoute[] = {
    {"GET", "/"},           {"GET", "/api/status"},  {"GET", "/api/progress"},        {"GET", "/api/events"},
    {"GET", "/api/checks"}, {"GET", "/api/ports?http=80&https=443"}, {"POST", "/api/install"},
    {"POST", "/api/start-docker"}, {"GET", "/favicon.ico"},
};

// curl, run as `asUser` through setpriv when not empty; its output is the
// HTTP status and the body.
std::string curl(int port, const routeCase& r, const std::string& asUser) {
  std::string command = asUser.empty() ? "" : "setpriv --reuid=" + asUser + " --regid=" + asUser + " --clear-groups ";
  command += "curl -s --max-time 60 -X " + std::string(r.method) + " -w '\\n%{http_code}' ";
  if (std::string(r.method) == "POST") command += "-H 'Content-Type: application/json' --data '{}' ";
  command += "'http://127.0.0.1:" + std::to_string(port) + r.path + "' 2>&1";
  return shellOutput(command);
}

// The ways the installer can be started to tell a peer's owner: as it is
// (on Linux through netlink's sock_diag) and, on Linux, where netlink
// sockets cannot be made, so that it reads /proc/net/tcp and tcp6 instead.
struct ownerLookup {
  const char* name;
  std::vector<std::string> wrapper;
};

std::vector<ownerLookup> ownerLookups() {
  std::vector<ownerLookup> ways = {{"as started", {}}};
#ifdef WITHOUT_NETLINK
  ways.push_back({"without netlink", {WITHOUT_NETLINK}});
#endif
  return ways;
}

// Another user gets 403 on every route and starts nothing; the installer's
// own user is served.
void expectOnlyOwnUserServed(const std::vector<std::string>& wrapper) {
  fakeDocker docker;
  installerProcess::options opts;
  opts.wrapper = wrapper;
  installerProcess installer(docker, opts);
  const size_t callsAtStart = docker.callArgs().size();
  for (const routeCase& r : everyRoute) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    std::string got = curl(installer.port(), r, "65534");
    EXPECT_EQ(got.substr(got.rfind('\n') + 1), "403") << got;
    EXPECT_NE(got.find("Accesso negato"), std::string::npos) << got;
  }
  EXPECT_EQ(docker.callArgs().size(), callsAtStart) << "a refused request ran docker";
  EXPECT_EQ(folderEntries(installer.workDir()), untouchedWorkDir());
  EXPECT_EQ(installer.desktopLog().find("Docker"), std::string::npos);

  // The installer's own user still passes, on the same routes.
  for (const routeCase& r : {routeCase{"GET", "/api/status"}, routeCase{"GET", "/"}}) {
    std::string got = curl(installer.port(), r, "");
    EXPECT_EQ(got.substr(got.rfind('\n') + 1), "200") << r.path;
  }
  EXPECT_EQ(status(installer.port())["phase"], "check");
}

TEST(OwnUserOnly, AnotherUserIsRefusedOnEveryRouteAndNothingIsWrittenOrRun) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  for (const ownerLookup& way : ownerLookups()) {
    SCOPED_TRACE(way.name);
    expectOnlyOwnUserServed(way.wrapper);
  }
}

// ---- Keep-alive ----

TEST(KeepAlive, TwoRequestsOnOneConnectionThenClosedOnceIdle) {
  fakeDocker docker;
  installerProcess installer(docker);
  int fd = connectLoopback(installer.port());
  ASSERT_GE(fd, 0);
  std::string pending;
  ASSERT_TRUE(sendAll(fd, get("/api/status", installer.port())));
  answer first = readAnswer(fd, pending);
  EXPECT_EQ(first.status, 200) << first.head;
  EXPECT_NE(first.head.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos) << first.head;
  EXPECT_EQ(first.body, statusDocumentText(installer.port()));
  ASSERT_TRUE(sendAll(fd, get("/", installer.port())));
  answer second = readAnswer(fd, pending);
  EXPECT_EQ(second.status, 200) << second.head;
  EXPECT_NE(second.body.find("<html"), std::string::npos);

  // Idle now: kept for a while (no close at once), then closed by the
  // server. The limit only stops a server that never closes.
  EXPECT_FALSE(closedWithin(fd, 500ms)) << "closed at once instead of kept alive";
  EXPECT_TRUE(closedWithin(fd, 60s)) << "an idle connection was never closed";
  close(fd);

  // A connection that never sends anything is closed the same way.
  int silent = connectLoopback(installer.port());
  ASSERT_GE(silent, 0);
  EXPECT_TRUE(closedWithin(silent, 60s));
  close(silent);
}

// ---- The event stream ----

struct event {
  size_t id = 0;
  nlohmann::json data;
};

// An open GET /api/events, read an event at a time.
class eventStream {
 public:
  eventStream(int port, const std::string& extraHeaders = "") : fd(connectLoopback(port)) {
    sendAll(fd, get("/api/events", port, extraHeaders));
  }
  ~eventStream() { close(fd); }
  eventStream(const eventStream&) = delete;
  eventStream& operator=(const eventStream&) = delete;

  const std::string& head() const { return streamHead; }

  /// The next event; a discarded data member when none came in time.
  event next() {
    event e;
    e.data = nlohmann::json(nlohmann::json::value_t::discarded);
    for (;;) {
      size_t end = pending.find("\n\n");
      if (end != std::string::npos) {
        std::string block = pending.substr(0, end);
        pending.erase(0, end + 2);
        if (streamHead.empty()) {  // the HTTP head ends with an empty line too
          streamHead = block;
          continue;
        }
        if (block.rfind("retry:", 0) == 0) continue;
        for (const std::string& line : lines(block)) {
          if (line.rfind("id: ", 0) == 0) e.id = std::stoul(line.substr(4));
          if (line.rfind("data: ", 0) == 0) e.data = nlohmann::json::parse(line.substr(6), nullptr, false);
        }
        return e;
      }
      std::string more = receive(fd, 60s, 1);
      if (more.empty()) return e;
      pending += more;
    }
  }

 private:
  int fd;
  std::string pending;
  std::string streamHead;
};

// Reads events until the run's phase is "done"; checks each follows on from
// the one before and appends its log part to `log`. Returns the last event.
event followToTheEnd(eventStream& stream, size_t fromId, std::string& log) {
  event e;
  for (int i = 0; i < 10000; ++i) {
    e = stream.next();
    if (e.data.is_discarded()) {
      ADD_FAILURE() << "the stream ended or stalled";
      return e;
    }
    EXPECT_EQ(e.data["from"].get<size_t>(), std::max(fromId, e.data["logStart"].get<size_t>()));
    EXPECT_EQ(e.id, e.data["logEnd"].get<size_t>());
    EXPECT_GE(e.id, fromId) << "events out of order";
    log += e.data["log"].get<std::string>();
    fromId = e.id;
    if (e.data["phase"] == "done") return e;
  }
  ADD_FAILURE() << "no end";
  return e;
}

TEST(Events, PushTheRunInOrderAndResumeFromTheLastEventId) {
  fakeDocker docker;
  installerProcess installer(docker);
  std::string gate = installer.home() + "/gate";
  std::string pullOut;
  for (int i = 0; i < 40; ++i) pullOut += "printf ' layer" + std::to_string(i) + " Pulling fs layer\\n' >&2\n";
  writeFile(docker.dir() + "/pull.sh", pullOut + "while [ ! -e '" + gate + "' ]; do sleep 0.05; done\n" + pullOut);

  eventStream stream(installer.port());
  event before = stream.next();
  ASSERT_FALSE(before.data.is_discarded());
  EXPECT_NE(stream.head().find("Content-Type: text/event-stream"), std::string::npos) << stream.head();
  EXPECT_NE(stream.head().find("X-Frame-Options: DENY"), std::string::npos);
  EXPECT_EQ(before.data["run"], 0);
  EXPECT_EQ(before.data["phase"], "check");

  ASSERT_EQ(installer.client()->post("/api/install", "{}", "application/json")->status, 202);
  // Follow the first stream until the pull's first half is in, then leave.
  std::string firstPart;
  size_t lastId = before.id;
  while (firstPart.find("layer39 Pulling") == std::string::npos) {
    event e = stream.next();
    ASSERT_FALSE(e.data.is_discarded()) << "the stream ended or stalled";
    EXPECT_EQ(e.data["from"].get<size_t>(), std::max(lastId, e.data["logStart"].get<size_t>()));
    EXPECT_GE(e.id, lastId);
    firstPart += e.data["log"].get<std::string>();
    lastId = e.id;
  }
  EXPECT_EQ(firstPart.rfind("$ docker [compose pull]\n", 0), 0u) << "the run's log from its start";

  // A client that reconnects with the last id it saw gets the rest, from
  // there on, while more is written.
  eventStream resumed(installer.port(), "Last-Event-ID: " + std::to_string(lastId) + "\r\n");
  writeFile(gate, "");
  std::string rest;
  event last = followToTheEnd(resumed, lastId, rest);
  EXPECT_EQ(last.data["percent"], 100);
  EXPECT_EQ(last.data["url"], "http://localhost");

  std::string whole = status(installer.port())["log"];
  EXPECT_EQ(firstPart + rest, whole) << "lost or repeated log bytes";

  // Without an id, a new stream starts at the run's beginning.
  eventStream fresh(installer.port());
  event all = fresh.next();
  EXPECT_EQ(all.data["log"], whole);
  EXPECT_EQ(all.id, whole.size());
}

// ---- Streamed request bodies ----

// An httpServer on its own thread with two routes: "/upload" streams its
// body to a sink that records the pieces (and refuses once `refuseAfter`
// bytes have come, when set); every other path collects its body as usual.
// The handlers answer with what they saw.
class streamingServer {
 public:
  static constexpr uint64_t limit = 16 * 1024 * 1024;

  struct seen {
    std::string bytes;          // every piece, in order
    size_t pieces = 0;
    size_t largestPiece = 0;
    int handled = 0;            // times the upload handler ran
    bool bodyComplete = false;  // as the handler last saw it
  };

  // A short idle time only for the test that waits for it: a slow machine
  // must not make the others miss it.
  explicit streamingServer(size_t refuseAfter = 0, std::chrono::milliseconds idleTime = 30s)
      : refuseAfter(refuseAfter) {
    httpServer::options opts;
    opts.idleTime = idleTime;
    opts.route = [this](const httpRequest& req) { return route(req); };
    server = std::make_unique<httpServer>(std::move(opts));
    for (int p = 41000; p < 41100 && !boundPort; ++p)
      if (server->listenOn(p)) boundPort = p;
    serving = std::thread([this] { server->run(); });
  }
  ~streamingServer() {
    server->stop();
    serving.join();
  }

  int port() const { return boundPort; }

  seen record() {
    std::lock_guard lock(mutex);
    return recorded;
  }

  // The record once the upload handler has run `times` times; false after a
  // limit that only stops a server that never runs it.
  bool awaitHandled(int times) {
    std::unique_lock lock(mutex);
    return handledChanged.wait_for(lock, 60s, [&] { return recorded.handled >= times; });
  }

 private:
  size_t refuseAfter;
  std::unique_ptr<httpServer> server;
  int boundPort = 0;
  std::thread serving;
  std::mutex mutex;
  std::condition_variable handledChanged;
  seen recorded;

  routing route(const httpRequest& req) {
    routing r;
    if (req.path != "/upload") {
      r.handle = [](const httpRequest& request) {
        httpResponse res;
        res.body = "collected " + std::to_string(request.body.size());
        return res;
      };
      return r;
    }
    r.where = handlerThread::workers;
    r.maxStreamedBody = limit;
    r.bodySink = [this](std::string_view piece) {
      std::lock_guard lock(mutex);
      recorded.bytes += piece;
      recorded.pieces++;
      recorded.largestPiece = std::max(recorded.largestPiece, piece.size());
      return refuseAfter == 0 || recorded.bytes.size() < refuseAfter;
    };
    r.handle = [this](const httpRequest& request) {
      std::lock_guard lock(mutex);
      recorded.handled++;
      recorded.bodyComplete = request.bodyComplete;
      handledChanged.notify_all();
      httpResponse res;
      res.status = request.bodyComplete ? 201 : 422;
      res.body = "stored " + std::to_string(recorded.bytes.size());
      return res;
    };
    return r;
  }
};

// Bytes that show any piece lost, repeated or out of order.
std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919 + i / 65536) & 0xff);
  return bytes;
}

std::string post(const std::string& path, int port, const std::string& extra) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n";
}

std::string chunked(std::string_view body, size_t chunkSize) {
  std::string out;
  char size[32];
  for (size_t at = 0; at < body.size(); at += chunkSize) {
    std::string_view chunk = body.substr(at, chunkSize);
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    out += size;
    out += chunk;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(StreamedBody, ArrivesWholeInBoundedPiecesWithALengthOrChunkedAndTheConnectionStaysOpen) {
  struct bodyCase {
    const char* name;
    size_t size;
    bool isChunked;
    bool expectContinue;
  };
  const bodyCase cases[] = {
      {"Content-Length, 12 MiB", 12 * 1024 * 1024 + 13, false, false},
      {"Content-Length, Expect: 100-continue", 3 * 1024 * 1024, false, true},
      {"chunked, 5 MiB in chunks of 1 MB", 5 * 1024 * 1024 + 1, true, false},
      {"empty", 0, false, false},
  };
  for (const bodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = pattern(c.size);
    streamingServer server;
    ASSERT_NE(server.port(), 0);
    int fd = connectLoopback(server.port());
    ASSERT_GE(fd, 0);
    std::string pending;
    if (c.isChunked) {
      ASSERT_TRUE(sendAll(fd, post("/upload", server.port(), "Transfer-Encoding: chunked\r\n") + chunked(body, 1000000)));
    } else if (c.expectContinue) {
      ASSERT_TRUE(sendAll(fd, post("/upload", server.port(),
                                   "Content-Length: " + std::to_string(c.size) + "\r\nExpect: 100-continue\r\n")));
      std::string goOn = receive(fd, 60s, 25);
      EXPECT_EQ(goOn, "HTTP/1.1 100 Continue\r\n\r\n");
      ASSERT_TRUE(sendAll(fd, body));
    } else {
      ASSERT_TRUE(sendAll(fd, post("/upload", server.port(), "Content-Length: " + std::to_string(c.size) + "\r\n") + body));
    }
    answer a = readAnswer(fd, pending);
    EXPECT_EQ(a.status, 201) << a.head;
    EXPECT_EQ(a.body, "stored " + std::to_string(c.size));
    streamingServer::seen seen = server.record();
    EXPECT_EQ(seen.handled, 1);
    EXPECT_TRUE(seen.bodyComplete);
    EXPECT_TRUE(seen.bytes == body) << "the pieces differ from the body sent (" << seen.bytes.size()
                                    << " bytes, first difference at "
                                    << std::mismatch(seen.bytes.begin(), seen.bytes.end(), body.begin(), body.end()).first -
                                           seen.bytes.begin()
                                    << ")";
    if (c.size > 1024 * 1024) {
      EXPECT_GT(seen.pieces, 1u);
    }
    EXPECT_LE(seen.largestPiece, 256u * 1024) << "a piece as large as the body: it was held in memory";

    // The same connection serves the next request.
    ASSERT_TRUE(sendAll(fd, get("/after", server.port())));
    answer next = readAnswer(fd, pending);
    EXPECT_EQ(next.status, 200) << next.head;
    EXPECT_EQ(next.body, "collected 0");
    close(fd);
  }
}

TEST(StreamedBody, OverTheRoutesLimitIs413BeforeAnyPieceWithALengthAndCutWhenChunked) {
  streamingServer server;
  ASSERT_NE(server.port(), 0);
  {
    int fd = connectLoopback(server.port());
    ASSERT_GE(fd, 0);
    std::string pending;
    ASSERT_TRUE(sendAll(fd, post("/upload", server.port(),
                                 "Content-Length: " + std::to_string(streamingServer::limit + 1) + "\r\n") +
                                pattern(100000)));
    answer a = readAnswer(fd, pending);
    EXPECT_EQ(a.status, 413) << a.head;
    EXPECT_TRUE(closedWithin(fd, 60s));
    close(fd);
    streamingServer::seen seen = server.record();
    EXPECT_EQ(seen.pieces, 0u) << "the sink saw a body that was refused";
    EXPECT_EQ(seen.handled, 0);
  }
  {
    // A chunked body cannot be refused before it comes: the sink has taken
    // what fitted, the handler learns the body did not end, the answer is 413.
    std::string body = pattern(streamingServer::limit + 2 * 1024 * 1024);
    std::string request = post("/upload", server.port(), "Transfer-Encoding: chunked\r\n") + chunked(body, 1 << 20);
    int fd = connectLoopback(server.port());
    ASSERT_GE(fd, 0);
    std::string pending;
    std::thread sender([&] { sendAll(fd, request); });
    answer a = readAnswer(fd, pending);
    shutdown(fd, SHUT_RDWR);
    sender.join();
    close(fd);
    EXPECT_EQ(a.status, 413) << a.head;
    ASSERT_TRUE(server.awaitHandled(1));
    streamingServer::seen seen = server.record();
    EXPECT_FALSE(seen.bodyComplete);
    EXPECT_LE(seen.bytes.size(), streamingServer::limit);
    EXPECT_TRUE(seen.bytes == body.substr(0, seen.bytes.size()));
  }
}

TEST(StreamedBody, ASinkThatRefusesGetsTheHandlersAnswerAndTheConnectionClosed) {
  std::string body = pattern(8 * 1024 * 1024);
  streamingServer server(1024 * 1024);
  ASSERT_NE(server.port(), 0);
  int fd = connectLoopback(server.port());
  ASSERT_GE(fd, 0);
  std::string pending;
  std::thread sender([&] {
    sendAll(fd, post("/upload", server.port(), "Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
  });
  answer a = readAnswer(fd, pending);
  EXPECT_EQ(a.status, 422) << a.head;
  EXPECT_NE(a.head.find("Connection: close"), std::string::npos) << a.head;
  EXPECT_TRUE(closedWithin(fd, 60s));
  shutdown(fd, SHUT_RDWR);
  sender.join();
  close(fd);
  streamingServer::seen seen = server.record();
  EXPECT_EQ(seen.handled, 1);
  EXPECT_FALSE(seen.bodyComplete);
  EXPECT_GE(seen.bytes.size(), 1024u * 1024);
  EXPECT_LT(seen.bytes.size(), body.size());
  EXPECT_EQ(a.body, "stored " + std::to_string(seen.bytes.size()));
}

TEST(StreamedBody, AClientThatStopsMidBodyIsCutAfterTheIdleTimeAndTheHandlerLearnsIt) {
  std::string part = pattern(300000);
  streamingServer server(0, 1s);
  ASSERT_NE(server.port(), 0);
  int fd = connectLoopback(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, post("/upload", server.port(), "Content-Length: 1000000\r\n") + part));
  // Nothing more is sent; the server's idle time is 1 s.
  EXPECT_TRUE(closedWithin(fd, 60s)) << "a stalled upload was never cut";
  close(fd);
  ASSERT_TRUE(server.awaitHandled(1));
  streamingServer::seen seen = server.record();
  EXPECT_FALSE(seen.bodyComplete);
  EXPECT_TRUE(seen.bytes == part) << seen.bytes.size() << " bytes";
}

TEST(StreamedBody, OtherRoutesStillCollectTheirBodyUpTo64KiB) {
  streamingServer server;
  ASSERT_NE(server.port(), 0);
  struct sizeCase {
    size_t size;
    bool isChunked;
    int status;
  };
  for (const sizeCase& c : {sizeCase{64 * 1024, false, 200}, sizeCase{64 * 1024 + 1, false, 413},
                            sizeCase{64 * 1024, true, 200}, sizeCase{64 * 1024 + 1, true, 413}}) {
    SCOPED_TRACE(std::to_string(c.size) + (c.isChunked ? " chunked" : ""));
    int fd = connectLoopback(server.port());
    ASSERT_GE(fd, 0);
    std::string pending;
    std::string body = pattern(c.size);
    std::string framing = c.isChunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(c.size) + "\r\n";
    ASSERT_TRUE(sendAll(fd, post("/form", server.port(), framing) + (c.isChunked ? chunked(body, 10000) : body)));
    answer a = readAnswer(fd, pending);
    EXPECT_EQ(a.status, c.status) << a.head;
    if (c.status == 200) {
      EXPECT_EQ(a.body, "collected " + std::to_string(c.size));
    }
    close(fd);
  }
  EXPECT_EQ(server.record().pieces, 0u);
}

// ---- Answers that come later ----

// An httpServer with one loop thread on a thread of its own. "/later" waits
// for the test's pipe to become readable (or for `limit`, or, with
// ?worker, has no descriptor and finishes on a worker, or, with
// ?unwatchable, gives one that the loop cannot watch: /dev/null); "/now"
// answers at once. Each answer names how it was made.
class laterServer {
 public:
  explicit laterServer(std::chrono::milliseconds limit = 0ms) : limit(limit) {
    if (pipe(gate) != 0) gate[0] = gate[1] = -1;
    unwatchable = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    httpServer::options opts;
    opts.loopThreads = 1;
    opts.route = [this](const httpRequest& req) { return route(req); };
    server = std::make_unique<httpServer>(std::move(opts));
    for (int p = 41100; p < 41200 && !boundPort; ++p)
      if (server->listenOn(p)) boundPort = p;
    serving = std::thread([this] { server->run(); });
  }
  ~laterServer() {
    stop();
    close(gate[0]);
    close(gate[1]);
    close(unwatchable);
  }
  void stop() {
    if (!serving.joinable()) return;
    server->stop();
    serving.join();
    server.reset();
  }

  int port() const { return boundPort; }
  void open() { ASSERT_EQ(write(gate[1], "x", 1), 1); }
  // How many finishes not yet called the server holds.
  std::atomic<int> heldFinishes{0};

 private:
  std::chrono::milliseconds limit;
  int gate[2];
  int unwatchable = -1;
  std::unique_ptr<httpServer> server;
  int boundPort = 0;
  std::thread serving;

  static httpResponse text(std::string body) {
    httpResponse res;
    res.body = std::move(body);
    return res;
  }

  routing route(const httpRequest& req) {
    routing r;
    if (req.path != "/later") {
      r.handle = [](const httpRequest&) { return text("now"); };
      return r;
    }
    std::thread::id loop = std::this_thread::get_id();
    int watch = req.query == "worker" ? -1 : req.query == "unwatchable" ? unwatchable : gate[0];
    r.handle = [this, loop, watch](const httpRequest&) {
      ++heldFinishes;
      std::shared_ptr<void> token(nullptr, [this](void*) { --heldFinishes; });
      httpResponse res;
      res.later = std::make_shared<laterAnswer>(laterAnswer{
          watch, limit, [token, loop](bool late) {
            std::string where = std::this_thread::get_id() == loop ? "loop" : "elsewhere";
            return text(std::string(late ? "late" : "ready") + " on " + where);
          }});
      return res;
    };
    return r;
  }
};

bool nothingWithin(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(wait.count())) == 0;
}

// While one answer waits, the same (and only) loop thread answers other
// connections; the waiting answer then comes on its connection, which
// carries the next request as usual.
TEST(LaterAnswer, TheLoopServesOthersMeanwhileAndTheConnectionGoesOn) {
  laterServer server;
  ASSERT_NE(server.port(), 0);
  int waiting = connectLoopback(server.port()), other = connectLoopback(server.port());
  ASSERT_GE(waiting, 0);
  ASSERT_GE(other, 0);
  std::string pendingWaiting, pendingOther;
  ASSERT_TRUE(sendAll(waiting, get("/later", server.port())));
  EXPECT_TRUE(nothingWithin(waiting, 200ms)) << "answered before its descriptor was readable";
  ASSERT_TRUE(sendAll(other, get("/now", server.port())));
  EXPECT_EQ(readAnswer(other, pendingOther).body, "now");
  server.open();
  answer a = readAnswer(waiting, pendingWaiting);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "ready on loop");
  ASSERT_TRUE(sendAll(waiting, get("/now", server.port())));
  EXPECT_EQ(readAnswer(waiting, pendingWaiting).body, "now");
  close(waiting);
  close(other);
}

// A limit that passes first gets the late answer; without a descriptor, or
// with one the loop cannot watch, the finish runs off the loop thread, where
// it may wait.
TEST(LaterAnswer, ALimitOrNoDescriptorStillAnswers) {
  struct laterCase {
    const char* target;
    std::chrono::milliseconds limit;
    const char* body;
  };
  for (laterCase c : {laterCase{"/later", 300ms, "late on loop"}, laterCase{"/later?worker", 0ms, "ready on elsewhere"},
                     laterCase{"/later?unwatchable", 0ms, "ready on elsewhere"},
                     laterCase{"/later?unwatchable", 60s, "ready on elsewhere"}}) {
    SCOPED_TRACE(c.target);
    laterServer server(c.limit);
    ASSERT_NE(server.port(), 0);
    int fd = connectLoopback(server.port());
    ASSERT_GE(fd, 0);
    std::string pending;
    ASSERT_TRUE(sendAll(fd, get(c.target, server.port())));
    EXPECT_EQ(readAnswer(fd, pending).body, c.body);
    close(fd);
  }
}

// A server stopped while an answer waits lets go of its finish (and so of
// whatever it holds: a child is killed with it).
TEST(LaterAnswer, AStoppedServerLetsGoOfAWaitingFinish) {
  laterServer server;
  ASSERT_NE(server.port(), 0);
  int fd = connectLoopback(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, get("/later", server.port())));
  ASSERT_TRUE(eventually([&] { return server.heldFinishes == 1; }));
  server.stop();
  EXPECT_EQ(server.heldFinishes, 0);
  close(fd);
}

}  // namespace

namespace {

// ---- Limits on connections ----

// Another user's connections are answered 403 at once and closed by the
// server, though the client keeps its end open and sends nothing: holding
// hundreds of them costs the installer nothing that stays, and its own
// user is served all along.
TEST(ConnectionLimits, AnotherUsersIdleConnectionsAreRefusedAtOnceAndHoldNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  fakeDocker docker;
  installerProcess installer(docker);
  constexpr int held = 300;
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    std::vector<int> fds;
    for (int i = 0; i < held; ++i) fds.push_back(connectLoopback(installer.port()));
    // Each one's answer and the server's close, while this end stays open.
    int refused = 0;
    for (int fd : fds) {
      if (fd < 0) continue;
      std::string got;
      char buf[4096];
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 60000) != 1) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
          if (n == 0 && got.rfind("HTTP/1.1 403", 0) == 0 && got.find("Accesso negato") != std::string::npos)
            ++refused;
          break;
        }
        got.append(buf, static_cast<size_t>(n));
      }
    }
    (void)!write(report[1], &refused, sizeof refused);
    pause();
    _exit(0);
  }
  close(report[1]);
  int refused = -1;
  ASSERT_EQ(read(report[0], &refused, sizeof refused), static_cast<ssize_t>(sizeof refused));
  close(report[0]);
  EXPECT_EQ(refused, held);
  // Its connections still open on its side, the owner is served.
  EXPECT_EQ(status(installer.port())["phase"], "check");
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// One user may hold only so many connections at once: beyond them a new
// one is told why at once, and once some close it is served again.
TEST(ConnectionLimits, AUserOverTheLimitIsToldWhyAndServedOnceConnectionsClose) {
  fakeDocker docker;
  installerProcess installer(docker);
  // Event streams stay open for as long as the client wants.
  const size_t limit = httpServer::options{}.maxConnectionsPerPeer;
  std::vector<std::unique_ptr<eventStream>> streams;
  for (size_t i = 0; i < limit; ++i) {
    streams.push_back(std::make_unique<eventStream>(installer.port()));
    ASSERT_FALSE(streams.back()->next().data.is_discarded()) << "stream " << i;
  }
  int fd = connectLoopback(installer.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, get("/api/status", installer.port())));
  std::string pending;
  answer over = readAnswer(fd, pending);
  close(fd);
  EXPECT_EQ(over.status, 503) << over.head;
  EXPECT_NE(over.body.find("Troppe connessioni"), std::string::npos) << over.body;

  streams.resize(limit / 2);
  EXPECT_TRUE(eventually([&] { return statusDocumentText(installer.port()).find("\"phase\"") != std::string::npos; }));
}

}  // namespace
