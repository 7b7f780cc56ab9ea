#include "http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
// Each loop thread runs an event loop of its own, and a connection belongs
// to one of them from its accept to its close.
using loopExecutor = asio::io_context::executor_type;
using loopSocket = tcp::socket::rebind_executor<loopExecutor>::other;
using loopStream = beast::basic_stream<tcp, loopExecutor, beast::unlimited_rate_policy>;

namespace {

// A request head larger than this is refused (431).
constexpr size_t maxHead = 16 * 1024;
// After the last answer on a connection the server reads and drops what the
// client still sends, for at most this long, so that the close does not
// reset the connection before the client has read the answer.
constexpr auto lingerTime = std::chrono::seconds(2);

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

namespace {

class connection;

// An answer made ready to go out: its head, written here, and its body.
struct outgoing {
  std::string head;
  std::string ownedBody;
  std::string_view fixedBody;  // used in place of ownedBody when set
  bool withBody = true;        // false for HEAD: the length, not the bytes
  bool keepAlive = true;
  std::function<void()> afterSent;

  std::string_view body() const {
    if (!withBody) return {};
    return fixedBody.data() ? fixedBody : std::string_view(ownedBody);
  }
  size_t size() const { return head.size() + body().size(); }
  // What is left to send once `sent` bytes are out.
  std::array<asio::const_buffer, 2> from(size_t sent) const {
    std::string_view b = body();
    if (sent < head.size()) return {asio::buffer(head.data() + sent, head.size() - sent), asio::buffer(b.data(), b.size())};
    sent -= head.size();
    return {asio::const_buffer(), asio::buffer(b.data() + sent, b.size() - sent)};
  }
};

bool namedIn(std::string_view name, const std::vector<std::pair<std::string, std::string>>& fields) {
  for (const auto& field : fields)
    if (equalsIgnoringCase(field.first, name)) return true;
  return false;
}

// The answer's head as HTTP/1.1 writes it: the common headers (less those
// the answer sets itself), the answer's own, its type, "Connection: close"
// when the connection ends with it, and its length.
outgoing prepared(const httpServer::options& opts, httpResponse res, bool keepAlive, bool isHead) {
  outgoing out;
  out.keepAlive = keepAlive;
  out.withBody = !isHead;
  out.ownedBody = std::move(res.body);
  out.fixedBody = res.fixedBody;
  out.afterSent = std::move(res.afterSent);
  std::string_view body = out.fixedBody.data() ? out.fixedBody : std::string_view(out.ownedBody);
  std::string& h = out.head;
  h.reserve(256);
  h += "HTTP/1.1 ";
  h += std::to_string(res.status);
  h += ' ';
  h += bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(res.status)));
  h += "\r\n";
  auto add = [&h](std::string_view name, std::string_view value) {
    h += name;
    h += ": ";
    h += value;
    h += "\r\n";
  };
  for (const auto& [name, value] : opts.commonHeaders)
    if (!namedIn(name, res.headers)) add(name, value);
  for (const auto& [name, value] : res.headers) {
    bool ours = equalsIgnoringCase(name, "Content-Length") || equalsIgnoringCase(name, "Connection") ||
                (!res.contentType.empty() && equalsIgnoringCase(name, "Content-Type"));
    if (!ours) add(name, value);
  }
  if (!res.contentType.empty()) add("Content-Type", res.contentType);
  if (!keepAlive) add("Connection", "close");
  // An informational, 204 or 304 answer has no body and says no length.
  bool bodiless = res.status / 100 == 1 || res.status == 204 || res.status == 304;
  if (!bodiless) add("Content-Length", std::to_string(body.size()));
  h += "\r\n";
  if (bodiless) out.withBody = false;
  return out;
}

// Sends as much of `out` as the socket takes at once, without waiting;
// returns how much that was. Any failure is left for the asynchronous write
// of the rest to find.
size_t sendNow(int fd, const outgoing& out) {
#ifdef MSG_NOSIGNAL
  constexpr int flags = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
  constexpr int flags = MSG_DONTWAIT;  // such systems mark the socket SO_NOSIGPIPE
#endif
  size_t sent = 0, total = out.size();
  while (sent < total) {
    std::array<asio::const_buffer, 2> rest = out.from(sent);
    iovec parts[2];
    int count = 0;
    for (const asio::const_buffer& b : rest)
      if (b.size() > 0) parts[count++] = {const_cast<void*>(b.data()), b.size()};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd, &message, flags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

}  // namespace

const std::string* httpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (equalsIgnoringCase(key, name)) return &value;
  return nullptr;
}

std::string encodedParam(std::string_view encoded, std::string_view name) {
  std::string_view rest = encoded;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    if (percentDecoded(pair.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : percentDecoded(pair.substr(eq + 1));
  }
  return {};
}

std::string httpRequest::param(std::string_view name) const { return encodedParam(query, name); }

namespace {

int loopThreadCount(int asked) {
  if (asked > 0) return asked;
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
}

}  // namespace

struct httpServer::impl {
  explicit impl(options o)
      : opts(std::move(o)), loops(makeLoops(opts.loopThreads)), workers(static_cast<size_t>(std::max(1, opts.workers))),
        dockerWorkers(static_cast<size_t>(std::max(1, opts.dockerWorkers))) {
    for (auto& loop : loops) keepRunning.emplace_back(loop->get_executor());
  }

  ~impl() {
    for (const heldSocket& h : held) ::close(h.fd);
  }

  // Takes a place for a connection of `peer`; false when its peer, or the
  // server, holds as many as it may.
  bool enter(uint32_t peer) {
    std::lock_guard lock(openLock);
    size_t& mine = openPerPeer[peer];
    if (mine >= opts.maxConnectionsPerPeer || openInAll >= opts.maxConnections) {
      if (mine == 0) openPerPeer.erase(peer);
      return false;
    }
    ++mine;
    ++openInAll;
    return true;
  }

  void leave(uint32_t peer) {
    std::lock_guard lock(openLock);
    if (auto it = openPerPeer.find(peer); it != openPerPeer.end() && --it->second == 0) openPerPeer.erase(it);
    --openInAll;
  }

  // One thread runs each loop, which spares it the locks that a loop shared
  // by threads takes on every step.
  static std::vector<std::unique_ptr<asio::io_context>> makeLoops(int asked) {
    std::vector<std::unique_ptr<asio::io_context>> made;
    for (int i = loopThreadCount(asked); i > 0; --i) made.push_back(std::make_unique<asio::io_context>(1));
    return made;
  }

  // The loops, ended first to last. The first loop's pending accept holds a
  // socket that belongs to another loop (the one the next connection goes
  // to), so that loop must still stand while the first one is destroyed.
  struct loopList : std::vector<std::unique_ptr<asio::io_context>> {
    explicit loopList(std::vector<std::unique_ptr<asio::io_context>> made) : vector(std::move(made)) {}
    loopList(const loopList&) = delete;
    loopList& operator=(const loopList&) = delete;
    ~loopList() {
      for (auto& loop : *this) loop.reset();
    }
  };

  options opts;
  // The connections open, by peer and in all. Declared before the loops,
  // whose end destroys the last connections, which then leave.
  std::mutex openLock;
  std::map<uint32_t, size_t> openPerPeer;
  size_t openInAll = 0;
  loopList loops;
  // A loop with no connection has nothing to wait for, yet must not end.
  std::vector<asio::executor_work_guard<loopExecutor>> keepRunning;
  // The loop that gets the next connection; touched by the accept chain only.
  size_t nextLoop = 0;
  asio::io_context& io = *loops.front();  // the first loop also accepts
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptRetry{io};
  asio::thread_pool workers;
  // Connections answered at once and not served (another user's, or over
  // the limits): each is held for the linger time, reading and dropping
  // what its client sends, so that its close does not reset the answer
  // away; at most maxHeld of them, the oldest closed first. Touched by the
  // accept chain alone, on the first loop.
  struct heldSocket {
    int fd;
    std::chrono::steady_clock::time_point until;
  };
  static constexpr size_t maxHeld = 32;
  std::deque<heldSocket> held;
  asio::steady_timer heldTimer{io};
  asio::thread_pool dockerWorkers;
  // The open event streams, from every loop thread.
  std::mutex streamsLock;
  std::list<std::weak_ptr<connection>> streams;
  // Set while a call to pushStreams is queued on the first loop.
  std::atomic<bool> pushQueued{false};

  void accept();
  void answerAndClose(loopSocket socket, const httpResponse& res);
  void tendHeld();
  void pushStreams();
};

namespace {

// One client connection, served by the thread of the loop its socket belongs
// to (and by a worker while a handler there answers it). It reads a request,
// has it answered, writes the answer and, when both sides keep the
// connection, waits for the next. Every wait has a deadline, except an event
// stream's wait for something to send.
class connection : public std::enable_shared_from_this<connection> {
 public:
  // Holds the place that the server gave the connection (impl::enter).
  connection(httpServer::impl& server, loopSocket socket, uint32_t peer)
      : server(server), stream(std::move(socket)), peer(peer) {}
  ~connection() { server.leave(peer); }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  void start() { readRequest(); }

  // The loop every step of this connection runs on.
  loopExecutor executor() { return stream.get_executor(); }

  // Sends what the event stream has that is new, unless a write is under way
  // (its completion asks again).
  void pushEvents() {
    if (!nextEvents || writing || closed) return;
    std::string events = nextEvents();
    if (events.empty()) return;
    writeRaw(std::move(events));
  }

 private:
  // A streamed body reaches its route's sink in pieces of at most this size.
  static constexpr size_t pieceSize = 128 * 1024;

  httpServer::impl& server;
  loopStream stream;
  const uint32_t peer;
  beast::flat_buffer buffer;
  // A request is read in two steps: its head, then (once its route is
  // chosen) its body, collected whole or handed on in pieces.
  std::optional<bhttp::request_parser<bhttp::empty_body>> headParser;
  std::optional<bhttp::request_parser<bhttp::string_body>> bodyParser;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> pieceParser;
  // The request whose streamed body is being read, and where it goes.
  httpRequest streamed;
  routing streamedRoute;
  std::unique_ptr<char[]> piece;
  // What is left of an answer that the socket did not take at once. It is
  // let go as soon as the answer is out, so a connection that stays open
  // holds no old answer.
  outgoing rest;
  std::string raw;  // an event stream's bytes being written
  std::function<std::string()> nextEvents;
  bool writing = false;
  bool closed = false;
  char discard[4096];

  void readRequest() {
    headParser.emplace();
    headParser->header_limit(maxHead);
    // The body's limit depends on the route, known only once the head is in.
    headParser->body_limit(boost::none);
    stream.expires_after(server.opts.idleTime);
    bhttp::async_read_header(stream, buffer, *headParser,
                             [self = shared_from_this()](beast::error_code ec, size_t) { self->onHead(ec); });
  }

  // Whether a failed read is one to answer 400 (the client sent something
  // that is not HTTP) rather than a connection to drop.
  static bool malformed(beast::error_code ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
  }

  void onHead(beast::error_code ec) {
    bool nothingRead = ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
                       ec == asio::error::connection_reset || ec == asio::error::operation_aborted;
    if (nothingRead) return close();
    if (ec == bhttp::error::header_limit) return send(plain(431, "Intestazioni troppo grandi.\n"), false, false);
    if (ec) return malformed(ec) ? send(plain(400, "Richiesta non valida.\n"), false, false) : close();

    const auto& head = headParser->get();
    httpRequest request;
    request.peer = peer;
    request.method = std::string(head.method_string());
    std::string_view target = head.target();
    size_t question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
    for (const auto& field : head) request.headers.emplace_back(field.name_string(), field.value());
    bool keepAlive = head.keep_alive();
    bool isHead = head.method() == bhttp::verb::head;
    boost::optional<uint64_t> length = headParser->content_length();

    routing chosen = server.opts.route(request);
    if (chosen.refusesBody) {
      bool bodyFollows = !headParser->is_done();
      chosen.bodySink = nullptr;
      return dispatch(std::move(chosen), std::move(request), keepAlive && !bodyFollows, isHead);
    }
    if (chosen.bodySink) {
      if (length && *length > chosen.maxStreamedBody) return send(tooLarge(), false, false);
      return startStreamedBody(std::move(request), std::move(chosen), keepAlive, isHead);
    }
    if (length && *length > server.opts.maxBody) return send(tooLarge(), false, false);
    if (headParser->is_done()) return dispatch(std::move(chosen), std::move(request), keepAlive, isHead);

    bodyParser.emplace(std::move(*headParser));
    bodyParser->body_limit(server.opts.maxBody);
    // No new deadline: the whole request must come within the idle time.
    bhttp::async_read(stream, buffer, *bodyParser,
                      [self = shared_from_this(), chosen = std::move(chosen), request = std::move(request), keepAlive,
                       isHead](beast::error_code ec, size_t) mutable {
                        if (ec == bhttp::error::body_limit) return self->send(tooLarge(), false, false);
                        if (ec) return malformed(ec) ? self->send(plain(400, "Richiesta non valida.\n"), false, false)
                                                     : self->close();
                        request.body = std::move(self->bodyParser->get().body());
                        self->bodyParser.reset();
                        self->dispatch(std::move(chosen), std::move(request), keepAlive, isHead);
                      });
  }

  // A body handed to the route's sink as it arrives, through one buffer of
  // pieceSize bytes, so a connection's memory does not grow with the body.
  void startStreamedBody(httpRequest request, routing chosen, bool keepAlive, bool isHead) {
    streamed = std::move(request);
    streamedRoute = std::move(chosen);
    pieceParser.emplace(std::move(*headParser));
    // Only a chunked body can still grow past the limit.
    pieceParser->body_limit(streamedRoute.maxStreamedBody);
    if (pieceParser->is_done()) return endStreamedBody(true, keepAlive, isHead, false);
    if (!piece) piece = std::make_unique<char[]>(pieceSize);
    const std::string* expect = streamed.header("Expect");
    if (expect && equalsIgnoringCase(*expect, "100-continue")) {
      static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
      stream.expires_after(server.opts.writeTime);
      asio::async_write(stream, asio::buffer(goOn.data(), goOn.size()),
                        [self = shared_from_this(), keepAlive, isHead](beast::error_code ec, size_t) {
                          if (ec) return self->endStreamedBody(false, false, isHead, false);
                          self->readPiece(keepAlive, isHead);
                        });
      return;
    }
    readPiece(keepAlive, isHead);
  }

  // Each piece must come within the idle time; the whole may take longer.
  void readPiece(bool keepAlive, bool isHead) {
    auto& body = pieceParser->get().body();
    body.data = piece.get();
    body.size = pieceSize;
    stream.expires_after(server.opts.idleTime);
    bhttp::async_read_some(stream, buffer, *pieceParser,
                           [self = shared_from_this(), keepAlive, isHead](beast::error_code ec, size_t) {
                             self->onPiece(ec, keepAlive, isHead);
                           });
  }

  void onPiece(beast::error_code ec, bool keepAlive, bool isHead) {
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t got = pieceSize - pieceParser->get().body().size;
    if (got > 0 && ec != bhttp::error::body_limit && !streamedRoute.bodySink(std::string_view(piece.get(), got)))
      return endStreamedBody(false, false, isHead, false);
    if (ec == bhttp::error::body_limit) return endStreamedBody(false, false, isHead, true);
    if (ec) return endStreamedBody(false, false, isHead, false);
    if (pieceParser->is_done()) return endStreamedBody(true, keepAlive, isHead, false);
    readPiece(keepAlive, isHead);
  }

  // Runs the handler of a streamed body, whether it ended or not. A body
  // that grew past its limit is answered 413 whatever the handler says.
  void endStreamedBody(bool complete, bool keepAlive, bool isHead, bool overLimit) {
    pieceParser.reset();
    piece.reset();
    streamed.bodyComplete = complete;
    routing chosen = std::move(streamedRoute);
    streamedRoute = {};
    chosen.bodySink = nullptr;
    if (overLimit) {
      chosen.handle = [handle = std::move(chosen.handle)](const httpRequest& request) {
        answerSafely(handle, request);
        return tooLarge();
      };
    }
    dispatch(std::move(chosen), std::exchange(streamed, {}), keepAlive, isHead);
  }

  // Runs the handler where its route says. A worker sends the answer
  // itself as far as the socket takes it at once, so the client need not
  // wait for this connection's loop thread to wake; the loop thread then
  // writes any rest and goes on. Nothing else touches the socket meanwhile:
  // no read or write is under way on it and it has no deadline running.
  void dispatch(routing chosen, httpRequest request, bool keepAlive, bool isHead) {
    if (chosen.where == handlerThread::connections)
      return send(answerSafely(chosen.handle, request), keepAlive, isHead);
    // A socket closed already (a streamed body cut by its deadline) may not
    // be written to: its number may belong to another connection by then.
    int fd = stream.socket().is_open() ? stream.socket().native_handle() : -1;
    asio::thread_pool& pool = chosen.where == handlerThread::docker ? server.dockerWorkers : server.workers;
    asio::post(pool, [self = shared_from_this(), handle = std::move(chosen.handle),
                                request = std::move(request), keepAlive, isHead, fd] {
      httpResponse res = answerSafely(handle, request);
      if (fd < 0 || res.nextEvents || res.later) {
        asio::post(self->executor(), [self, res = std::move(res), keepAlive, isHead]() mutable {
          self->send(std::move(res), keepAlive, isHead);
        });
        return;
      }
      outgoing out = prepared(self->server.opts, std::move(res), keepAlive, isHead);
      size_t sent = sendNow(fd, out);
      asio::post(self->executor(), [self, out = std::move(out), sent]() mutable {
        self->finishSending(std::move(out), sent);
      });
    });
  }

  // Waits for a later answer's descriptor (or its limit) on this
  // connection's loop, then sends what its finish makes. Whichever of the
  // two comes first cancels the other. A server that stops meanwhile
  // destroys both waits, and with them the finish and what it holds.
  void awaitLater(std::shared_ptr<laterAnswer> later, bool keepAlive, bool isHead) {
    auto finished = [self = shared_from_this(), keepAlive, isHead](laterAnswer& l, bool late) {
      httpResponse res = answerSafely([&l, late](const httpRequest&) { return l.finish(late); }, httpRequest{});
      res.later.reset();
      self->send(std::move(res), keepAlive, isHead);
    };
    // Nothing the loop can watch: the finish waits for its child on a
    // worker of the pool that waits on Docker.
    auto elsewhere = [self = shared_from_this(), later, keepAlive, isHead] {
      routing onWorker{handlerThread::docker, [later](const httpRequest&) {
                         httpResponse res = later->finish(false);
                         res.later.reset();
                         return res;
                       }};
      self->dispatch(std::move(onWorker), httpRequest{}, keepAlive, isHead);
    };
    int copy = later->watch >= 0 ? fcntl(later->watch, F_DUPFD_CLOEXEC, 0) : -1;
    if (copy < 0) return elsewhere();
    struct waiting {
      explicit waiting(loopExecutor ex) : watch(ex), limit(ex) {}
      asio::posix::basic_stream_descriptor<loopExecutor> watch;
      asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, loopExecutor>
          limit;
      bool ended = false;
    };
    auto w = std::make_shared<waiting>(executor());
    beast::error_code assigned;
    w->watch.assign(copy, assigned);
    if (assigned) {
      ::close(copy);
      return elsewhere();
    }
    w->watch.async_wait(asio::posix::descriptor_base::wait_read, [w, later, finished, elsewhere](beast::error_code ec) {
      if (w->ended || ec == asio::error::operation_aborted) return;
      w->ended = true;
      w->limit.cancel();
      // The system would not watch the descriptor after all (epoll takes
      // no regular file, for one): its end is unknown, so the finish may
      // not run here, where it could wait.
      if (ec) return elsewhere();
      finished(*later, false);
    });
    if (later->limit.count() > 0) {
      w->limit.expires_after(later->limit);
      w->limit.async_wait([w, later, finished](beast::error_code ec) {
        if (w->ended || ec) return;
        w->ended = true;
        w->watch.cancel();
        finished(*later, true);
      });
    }
  }

  static httpResponse tooLarge() { return plain(413, "Richiesta troppo grande.\n"); }

  static httpResponse answerSafely(const std::function<httpResponse(const httpRequest&)>& handle,
                                   const httpRequest& request) {
    try {
      return handle(request);
    } catch (const std::exception&) {
      return plain(500, "Errore interno dell'installer.\n");
    }
  }

  static httpResponse plain(int status, const char* text) {
    httpResponse res;
    res.status = status;
    res.contentType = "text/plain; charset=utf-8";
    res.body = text;
    return res;
  }

  void send(httpResponse res, bool keepAlive, bool head) {
    if (closed) {
      if (res.afterSent) res.afterSent();
      return;
    }
    if (res.later) return awaitLater(std::move(res.later), keepAlive, head);
    if (res.nextEvents) return startEvents(std::move(res));
    outgoing out = prepared(server.opts, std::move(res), keepAlive, head);
    size_t sent = sendNow(stream.socket().native_handle(), out);
    finishSending(std::move(out), sent);
  }

  // Once `sent` bytes of `out` are out (written at once, by this thread or
  // by a worker), writes the rest, then reads the next request or closes.
  void finishSending(outgoing out, size_t sent) {
    if (closed || sent == out.size()) {
      if (out.afterSent) out.afterSent();
      if (closed) return;
      return answered(out.keepAlive);
    }
    rest = std::move(out);
    writing = true;
    stream.expires_after(server.opts.writeTime);
    asio::async_write(stream, rest.from(sent), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing = false;
      bool keepAlive = self->rest.keepAlive;
      if (self->rest.afterSent) self->rest.afterSent();
      self->rest = outgoing();
      if (ec) return self->close();
      self->answered(keepAlive);
    });
  }

  void answered(bool keepAlive) {
    if (keepAlive) return readRequest();
    lingerThenClose();
  }

  // The head of an event stream. Its body runs until the connection closes,
  // so it needs neither a length nor chunks.
  void startEvents(httpResponse res) {
    std::string head = "HTTP/1.1 " + std::to_string(res.status) + " OK\r\n";
    for (const auto& [name, value] : server.opts.commonHeaders) head += name + ": " + value + "\r\n";
    for (const auto& [name, value] : res.headers) head += name + ": " + value + "\r\n";
    head += "Content-Type: text/event-stream\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    nextEvents = std::move(res.nextEvents);
    head += nextEvents();
    {
      std::lock_guard lock(server.streamsLock);
      server.streams.push_back(weak_from_this());
    }
    // The client sends nothing more; anything it sends, or its going away,
    // ends the stream. This wait has no deadline and costs nothing.
    stream.socket().async_read_some(asio::buffer(discard), [self = shared_from_this()](beast::error_code, size_t) {
      self->close();
    });
    writeRaw(std::move(head));
  }

  void writeRaw(std::string bytes) {
    raw = std::move(bytes);
    writing = true;
    stream.expires_after(server.opts.writeTime);
    asio::async_write(stream, asio::buffer(raw), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing = false;
      self->raw.clear();
      if (ec) return self->close();
      self->stream.expires_never();
      self->pushEvents();
    });
  }

  // Says that nothing more will be sent, then drops what the client still
  // sends until it closes or the linger time passes.
  void lingerThenClose() {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(lingerTime);
    drain();
  }

  void drain() {
    stream.async_read_some(asio::buffer(discard), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  void close() {
    if (closed) return;
    closed = true;
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.close();
  }
};

}  // namespace

void httpServer::impl::accept() {
  asio::io_context& loop = *loops[nextLoop];
  nextLoop = (nextLoop + 1) % loops.size();
  acceptor.async_accept(loop, [this](beast::error_code ec, loopSocket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      int fd = socket.native_handle();
      // Children are spawned so that they close every inherited descriptor;
      // close-on-exec as well, in case anything ever execs without that.
      fcntl(fd, F_SETFD, FD_CLOEXEC);
      // Headers and body go out in one write, but an event stream sends
      // small writes that must not wait for the client's delayed ACK.
      int yes = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      std::optional<uint32_t> peer = opts.admit ? opts.admit(fd) : std::optional<uint32_t>(0);
      // Nothing is made for a connection that is not served: it is answered
      // here and let go.
      if (!peer) {
        answerAndClose(std::move(socket), opts.refusal);
        return accept();
      }
      if (!enter(*peer)) {
        answerAndClose(std::move(socket), opts.overCapacity);
        return accept();
      }
      // Every step of a connection runs on its own loop, its first too.
      auto c = std::make_shared<connection>(*this, std::move(socket), *peer);
      asio::post(c->executor(), [c] { c->start(); });
      return accept();
    }
    // Out of descriptors or memory: the pending connection stays in the
    // backlog; try again a little later rather than spin.
    acceptRetry.expires_after(std::chrono::milliseconds(100));
    acceptRetry.async_wait([this](beast::error_code waitError) {
      if (!waitError) accept();
    });
  });
}

namespace {

// Reads and drops what the client has sent so far; true once it has closed
// its side (or the connection failed).
bool drained(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

}  // namespace

void httpServer::impl::answerAndClose(loopSocket socket, const httpResponse& res) {
  beast::error_code ec;
  int fd = socket.release(ec);
  if (ec) return;  // the socket closes with its object
  sendNow(fd, prepared(opts, res, false, false));
  ::shutdown(fd, SHUT_WR);
  if (held.size() >= maxHeld) {
    drained(held.front().fd);
    ::close(held.front().fd);
    held.pop_front();
  }
  held.push_back({fd, std::chrono::steady_clock::now() + lingerTime});
  if (held.size() == 1) tendHeld();
}

// Closes the held connections whose client has gone or whose time is up,
// and looks again a little later while any is left.
void httpServer::impl::tendHeld() {
  auto now = std::chrono::steady_clock::now();
  for (auto it = held.begin(); it != held.end();) {
    if (drained(it->fd) || it->until <= now) {
      ::close(it->fd);
      it = held.erase(it);
    } else {
      ++it;
    }
  }
  if (held.empty()) return;
  heldTimer.expires_after(std::chrono::milliseconds(100));
  heldTimer.async_wait([this](beast::error_code ec) {
    if (!ec) tendHeld();
  });
}

void httpServer::impl::pushStreams() {
  pushQueued = false;
  std::lock_guard lock(streamsLock);
  for (auto it = streams.begin(); it != streams.end();) {
    if (std::shared_ptr<connection> c = it->lock()) {
      asio::post(c->executor(), [c] { c->pushEvents(); });
      ++it;
    } else {
      it = streams.erase(it);
    }
  }
}

httpServer::httpServer(options opts) : self(std::make_unique<impl>(std::move(opts))) {}

httpServer::~httpServer() {
  self->workers.join();
  self->dockerWorkers.join();
}

bool httpServer::listenOn(int port) {
  int fd = platform::makeStreamSocket(AF_INET);
  if (fd < 0) return false;
  // Only SO_REUSEADDR: with SO_REUSEPORT a second installer could share a
  // port that is already in use instead of moving on to the next one.
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return false;
  }
  beast::error_code ec;
  self->acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return false;
  }
  return true;
}

bool httpServer::visitOwnConnection(const std::function<void(int socket)>& look) {
  if (!self->acceptor.is_open()) return false;
  int listener = self->acceptor.native_handle();
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  int client = platform::makeStreamSocket(AF_INET);
  if (client < 0) return false;
  bool visited = false;
  sockaddr_in mine{};
  length = sizeof mine;
  if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(client, reinterpret_cast<sockaddr*>(&mine), &length) == 0) {
    // The listener still blocks (its loop has not begun), so this waits for
    // the connection just made. One that someone else made in the same
    // instant is closed: the address has not been announced yet.
    for (;;) {
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      int accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (accepted < 0 && errno == EINTR) continue;
      if (accepted < 0) break;
      bool ours = from.sin_port == mine.sin_port && from.sin_addr.s_addr == mine.sin_addr.s_addr;
      if (ours) look(accepted);
      ::close(accepted);
      if (ours) {
        visited = true;
        break;
      }
    }
  }
  ::close(client);
  return visited;
}

std::string httpServer::run() {
  if (!self->acceptor.is_open()) return "nessuna porta in ascolto";
  self->accept();
  std::vector<std::thread> more;
  for (size_t i = 1; i < self->loops.size(); ++i) more.emplace_back([loop = self->loops[i].get()] { loop->run(); });
  self->io.run();
  stop();
  for (std::thread& t : more) t.join();
  return "il server ha smesso di accettare connessioni";
}

void httpServer::stop() {
  for (auto& loop : self->loops) loop->stop();
}

size_t httpServer::openStreams() {
  std::lock_guard lock(self->streamsLock);
  self->streams.remove_if([](const std::weak_ptr<connection>& c) { return c.expired(); });
  return self->streams.size();
}

void httpServer::notifyStreams() {
  if (self->pushQueued.exchange(true)) return;
  asio::post(self->io, [s = self.get()] { s->pushStreams(); });
}
