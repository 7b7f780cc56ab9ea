#include "state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(State, AppendLogAddsOneLinePerEntry) {
  state s;
  s.appendLog("a");
  s.appendLog("b");
  EXPECT_EQ(s.snapshot().Log, "a\nb\n");
  s.appendLog("");
  s.appendLog("c\n");
  EXPECT_EQ(s.snapshot().Log, "a\nb\n\nc\n\n");
}

TEST(State, EarlierErrorSurvivesALaterSuccessfulRun) {
  state s;
  ASSERT_TRUE(s.beginRun());
  s.setError("exit status 1");
  s.set("error");
  ASSERT_TRUE(s.beginRun());
  s.setURL("http://localhost");
  s.set("done");
  stateView v = s.snapshot();
  EXPECT_EQ(v.Phase, "done");
  EXPECT_EQ(v.URL, "http://localhost");
  EXPECT_EQ(v.Error, "exit status 1");
}

TEST(State, OnlyOneRunAtATime) {
  state s;
  EXPECT_EQ(s.snapshot().Phase, "check");
  EXPECT_TRUE(s.beginRun());
  EXPECT_EQ(s.snapshot().Phase, "installing");
  EXPECT_FALSE(s.beginRun());
  s.set("done");
  EXPECT_TRUE(s.beginRun());
}

TEST(State, ConcurrentBeginRunAdmitsExactlyOne) {
  state s;
  std::vector<std::thread> threads;
  std::atomic<int> admitted{0};
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      if (s.beginRun()) ++admitted;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 1);
}

TEST(State, SnapshotNeverSeesDoneWithoutTheAddress) {
  state s;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      s.set("installing");
      s.setURL("http://localhost:" + std::to_string(i));
      s.set("done");
    }
    stop = true;
  });
  while (!stop) {
    stateView v = s.snapshot();
    if (v.Phase == "done") {
      ASSERT_FALSE(v.URL.empty());
    }
  }
  writer.join();
}

}  // namespace
