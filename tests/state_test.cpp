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
  s.failRun("exit status 1", std::nullopt);
  ASSERT_TRUE(s.beginRun());
  s.finishRun("http://localhost");
  stateView v = s.snapshot();
  EXPECT_EQ(v.Phase, installPhase::done);
  EXPECT_EQ(v.URL, "http://localhost");
  EXPECT_EQ(v.Error, "exit status 1");
}

TEST(State, OnlyOneRunAtATime) {
  state s;
  EXPECT_EQ(s.snapshot().Phase, installPhase::check);
  EXPECT_TRUE(s.beginRun());
  EXPECT_EQ(s.snapshot().Phase, installPhase::installing);
  EXPECT_FALSE(s.beginRun());
  s.finishRun("http://localhost");
  EXPECT_TRUE(s.beginRun());
  s.failRun("exit status 1", std::nullopt);
  EXPECT_EQ(s.snapshot().Phase, installPhase::error);
  EXPECT_TRUE(s.beginRun());
}

// A refused run learns which one is under way, whatever its action, and a
// new run starts with its own steps and no rollback of the last.
TEST(State, ARefusedRunNamesTheActionUnderWay) {
  state s;
  ASSERT_TRUE(s.beginRun(runAction::update, runSteps(runAction::update)).begun);
  s.markRolledBack();
  state::runStart refused = s.beginRun(runAction::install, installSteps);
  EXPECT_FALSE(refused.begun);
  EXPECT_EQ(refused.running, runAction::update);
  EXPECT_EQ(busyText(refused.running), "Un aggiornamento è già in corso.\n");
  runView during = s.runSince(0);
  EXPECT_EQ(during.Action, runAction::update);
  EXPECT_TRUE(during.RolledBack);

  s.failRun("aggiornamento non riuscito", std::nullopt);
  ASSERT_TRUE(s.beginRun(runAction::backup, runSteps(runAction::backup)).begun);
  runView next = s.runSince(0);
  EXPECT_EQ(next.Action, runAction::backup);
  EXPECT_FALSE(next.RolledBack);
  ASSERT_EQ(next.Progress.steps().size(), 1u);
  EXPECT_EQ(next.Progress.steps()[0].step, runStep::backup);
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

// The phase and the address change together, and a run's view carries
// only its own address: whatever instant it is read at, a run that is done
// shows the address it ended with, and a run under way none, though the
// status document still holds the previous run's.
TEST(State, ARunsViewCarriesOnlyItsOwnAddress) {
  state s;
  auto address = [](int run) { return "http://localhost:" + std::to_string(8000 + run); };
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int run = 1; run <= 2000; ++run) {
      s.beginRun();
      s.finishRun(address(run));
    }
    stop = true;
  });
  while (!stop) {
    runView v = s.runSince(0);
    if (v.Phase == installPhase::done) {
      ASSERT_EQ(v.URL, address(v.Run));
    } else if (v.Phase == installPhase::installing) {
      ASSERT_EQ(v.URL, "");
      if (v.Run > 1) {
        ASSERT_FALSE(s.snapshot().URL.empty());
      }
    }
  }
  writer.join();
  EXPECT_EQ(s.snapshot().URL, address(2000));
}

struct offsetCase {
  size_t from;
  size_t expectedFrom;
  std::string part;
};

// Each run is numbered and knows where its log begins: the page asks for
// the log after an offset and never sees an earlier run's lines, nor its
// error, diagnosis or address.
TEST(State, RunSinceGivesTheCurrentRunsLogAfterAnOffset) {
  state s;
  EXPECT_EQ(s.runSince(0).Run, 0);
  ASSERT_TRUE(s.beginRun());
  s.appendLog("first run");
  s.failRun("exit status 1", diagnosis{"network", "t", "m", "a", {}});
  ASSERT_TRUE(s.beginRun());
  s.appendLog("$ docker [compose pull]");
  s.appendLogBytes("partial ");
  s.appendLogBytes("line\n");

  const size_t start = std::string("first run\n").size();
  const std::string run2 = "$ docker [compose pull]\npartial line\n";
  for (const offsetCase& c : std::vector<offsetCase>{
           {0, start, run2},                                      // before the run: from its start
           {start + 24, start + 24, "partial line\n"},          // a later offset
           {start + run2.size(), start + run2.size(), ""},       // at the end
           {1u << 30, start + run2.size(), ""},                  // beyond the end
       }) {
    runView v = s.runSince(c.from);
    EXPECT_EQ(v.Run, 2);
    EXPECT_EQ(v.Phase, installPhase::installing);
    EXPECT_EQ(v.LogStart, start);
    EXPECT_EQ(v.LogEnd, start + run2.size());
    EXPECT_EQ(v.From, c.expectedFrom) << c.from;
    EXPECT_EQ(v.LogPart, c.part) << c.from;
    EXPECT_EQ(v.Error, "");
    EXPECT_FALSE(v.Diagnosis.has_value());
  }
  // The status document keeps the whole log and the earlier error.
  EXPECT_EQ(s.snapshot().Log, "first run\n" + run2);
  EXPECT_EQ(s.snapshot().Error, "exit status 1");
}

}  // namespace
