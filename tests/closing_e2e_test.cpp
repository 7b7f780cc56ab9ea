// How the installer ends: closed from the page, or by itself once nobody
// has used it for its idle limit. vemra (the stack) is never touched.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "idle_exit.h"
#include "test_support.h"

namespace {

using namespace testing_support;

// Whether the process has ended, without reaping it (wait() still can).
bool ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

installerProcess::options withIdleLimit(int ms) {
  installerProcess::options opts;
  opts.extraEnv[idleLimitTestVariable] = std::to_string(ms);
  return opts;
}

TEST(Closing, ThePageClosesTheInstallerAndTheNextStartBringsItBack) {
  fakeDocker docker;
  installerProcess installer(docker);
  size_t callsBefore = docker.callArgs().size();
  httpResult res = installer.client()->post("/api/quit", "{}", "application/json");
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 202) << res->body;
  EXPECT_EQ(installer.wait(), 0);
  EXPECT_EQ(installer.standardError(), "");
  // Closing asks nothing of Docker: the stack stays as it is.
  EXPECT_EQ(docker.callArgs().size(), callsBefore) << ::testing::PrintToString(docker.callArgs());

  // The folder is free again: a new start serves it, with its own page.
  installerProcess::options same;
  same.extraEnv["HOME"] = installer.home();
  installerProcess next(docker, same);
  EXPECT_EQ(next.standardOutput(),
            "vemra installer: apertura di http://127.0.0.1:" + std::to_string(next.port()) + " nel browser...\n");
  EXPECT_EQ(status(next.port())["phase"], "check");
}

TEST(Closing, IsRefusedWhileARunIsUnderWay) {
  fakeDocker docker;
  docker.hang("pull");
  installerProcess installer(docker);
  ASSERT_EQ(installer.client()->post("/api/install", "{}", "application/json")->status, 202);
  ASSERT_TRUE(awaitPhase(installer.port(), "installing"));
  httpResult res = installer.client()->post("/api/quit", "{}", "application/json");
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(res->body,
            "Un'installazione è già in corso. L'installer si potrà chiudere quando l'operazione sarà terminata.\n");
  // Still serving, the run still under way.
  EXPECT_EQ(status(installer.port())["phase"], "installing");
  EXPECT_FALSE(ended(installer.pid()));
}

TEST(Closing, EndsByItselfWhenNobodyUsesIt) {
  fakeDocker docker;
  installerProcess installer(docker, withIdleLimit(300));
  EXPECT_EQ(installer.wait(), 0);
  EXPECT_EQ(installer.standardError(), "");
}

// An open page (its event stream) keeps the installer, however long it
// stays; once it goes, the idle limit runs from there.
TEST(Closing, AnOpenPageKeepsItRunning) {
  constexpr int limitMs = 3000;
  fakeDocker docker;
  installerProcess installer(docker, withIdleLimit(limitMs));
  int stream = connectLoopback(installer.port());
  ASSERT_GE(stream, 0);
  ASSERT_TRUE(sendAll(stream, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(installer.port()) +
                                  "\r\n\r\n"));
  // The stream's first event: the server holds it as open from here on.
  std::string head;
  ASSERT_TRUE(eventually([&] {
    head += receive(stream, std::chrono::milliseconds(100), 4096);
    return head.find("event: progress") != std::string::npos;
  })) << head;
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * limitMs));
  EXPECT_FALSE(ended(installer.pid()));
  EXPECT_EQ(status(installer.port())["phase"], "check");
  close(stream);
  EXPECT_EQ(installer.wait(), 0);
  EXPECT_EQ(installer.standardError(), "");
}

}  // namespace
