// The installer under load: many status requests at once while a run is
// under way, and hundreds of connections that sit idle or send slowly while
// someone asks for the status. Request loops are bounded in count and time
// and go to the installer on 127.0.0.1 only.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "reliability_support.h"

namespace {

using namespace testing_support;
using namespace reliability;

TEST(Load, ConcurrentStatusRequestsDuringARunAreWholeDocumentsAndTheLogGrowsByWholeLines) {
  // Outputs that take a while and are long enough that a torn copy would
  // show.
  std::string pullOut;
  for (int i = 0; pullOut.size() < (512u << 10); ++i)
    pullOut += " layer " + std::to_string(i) + " Pulling fs layer <" + std::to_string(i * 7919) + ">\n";
  const std::string upOut = " Container vemra-postgres-1  Started\n";
  fakeDocker docker;
  docker.output("pull", pullOut);
  docker.errors("pull", "");
  docker.delay("pull", 3);
  docker.output("up", upOut);
  docker.errors("up", "");
  docker.delay("up", 1);

  const std::vector<std::string> entries = {"$ docker [compose pull]\n", pullOut + "\n", "$ docker [compose up -d]\n",
                                            upOut + "\n"};
  std::string finalLog;
  for (const std::string& e : entries) finalLog += e;

  installerProcess installer(docker);
  ASSERT_EQ(postInstall(installer.port(), installRequest()), 202);

  constexpr int clients = 8;
  // Status requests during a run start no docker process, so they are
  // quick: pace them, and bound them by count and by time.
  constexpr int maxRequestsEach = 20000;
  std::mutex mu;
  std::vector<std::string> problems;
  std::atomic<int> answers{0}, whileInstalling{0};
  auto report = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    if (problems.size() < 20) problems.push_back(what);
  };
  auto pollStatus = [&] {
    httpClient client(installer.port(), std::chrono::seconds(60));
    client.keepAlive(true);
    size_t lastLength = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    for (int i = 0; i < maxRequestsEach && std::chrono::steady_clock::now() < deadline; ++i) {
      auto res = client.get("/api/status");
      if (!res) return report("a status request failed: " + res.error());
      if (res->status != 200) return report("status " + std::to_string(res->status));
      const std::string& body = res->body;
      if (body.size() < 2 || body.compare(body.size() - 2, 2, "}\n") != 0) return report("a cut document: " + body);
      nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
      if (doc.is_discarded() || !doc.is_object() || doc.size() != 5) return report("not a status document: " + body);
      ++answers;
      std::string phase = doc.value("phase", ""), log = doc.value("log", ""), url = doc.value("url", "");
      if (phase == "installing") ++whileInstalling;
      if (phase != "installing" && phase != "done") return report("phase " + phase);
      if (finalLog.compare(0, log.size(), log) != 0) return report("the log is not a beginning of the final log");
      // A step's output streams in a line at a time, so the log may end
      // inside an entry, but never inside a line.
      if (!log.empty() && log.back() != '\n') return report("the log ends inside a line, at " + std::to_string(log.size()));
      if (log.size() < lastLength) return report("the log shrank");
      lastLength = log.size();
      if ((phase == "done") != (url == "http://localhost")) return report("phase " + phase + " with url " + url);
      if (phase == "done") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    report("no answer said \"done\" in time");
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) threads.emplace_back(pollStatus);
  for (std::thread& t : threads) t.join();

  for (const std::string& p : problems) ADD_FAILURE() << p;
  EXPECT_GT(whileInstalling.load(), 0) << "no answer came while the run was under way";
  EXPECT_EQ(status(installer.port()).value("log", ""), finalLog);
  RecordProperty("answers", answers.load());
}

// Sends one byte of a request head every half second on each connection
// it is given, never finishing, until stopped.
class slowSender {
 public:
  explicit slowSender(std::vector<int> fds) : fds(std::move(fds)), worker([this] { run(); }) {}
  ~slowSender() {
    stop = true;
    worker.join();
  }

 private:
  std::vector<int> fds;
  std::atomic<bool> stop{false};
  std::thread worker;

  void run() {
    const std::string head = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    for (size_t i = 0; !stop; ++i) {
      char c = i < head.size() ? head[i] : 'z';
      for (int fd : fds) sendAll(fd, std::string_view(&c, 1));
      for (int k = 0; k < 10 && !stop; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

TEST(Load, ThreeHundredIdleConnectionsAndSlowSendersDoNotKeepAStatusRequestWaiting) {
  fakeDocker docker;
  installerProcess installer(docker);
  const int port = installer.port();

  // 150 that send nothing, 150 that stop inside the request line, and 30
  // that send their head a byte at a time.
  std::vector<int> idle, slow;
  for (int i = 0; i < 330; ++i) {
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0) << "connection " << i << " refused";
    if (i >= 150 && i < 300) sendAll(fd, "GET /api/sta");
    (i < 300 ? idle : slow).push_back(fd);
  }
  {
    slowSender sender(slow);
    // At once, while every one of them is held, and twice more as the
    // server closes them for having sent no whole request in its idle time.
    // The limits only catch a server that is starved or hung.
    for (int round = 0; round < 3; ++round) {
      httpClient client(port, std::chrono::seconds(60));
      auto res = client.get("/api/status");
      ASSERT_TRUE(res) << "round " << round << ": " << res.error();
      EXPECT_EQ(res->status, 200);
      EXPECT_FALSE(nlohmann::json::parse(res->body, nullptr, false).is_discarded());
      auto page = client.get("/");
      ASSERT_TRUE(page) << "round " << round;
      EXPECT_EQ(page->status, 200);
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
  }
  for (int fd : idle) close(fd);
  for (int fd : slow) close(fd);
  EXPECT_EQ(status(port).value("phase", ""), "check");
  EXPECT_TRUE(processAlive(installer.pid()));
}

}  // namespace
