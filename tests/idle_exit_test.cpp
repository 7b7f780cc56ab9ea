#include "idle_exit.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using namespace testing_support;

TEST(IdleLimit, OnlyAWholeNumberOfMillisecondsReplacesIt) {
  struct limitCase {
    const char* value;
    std::chrono::milliseconds limit;
  };
  const std::chrono::milliseconds usual = idleLimit;
  const limitCase cases[] = {
      {nullptr, usual},     {"", usual},         {"250", std::chrono::milliseconds(250)},
      {"0", usual},         {"-5", usual},       {"12ms", usual},
      {" 250", usual},      {"1000000000", usual}, {"999999999", std::chrono::milliseconds(999999999)},
  };
  for (const limitCase& c : cases) EXPECT_EQ(idleLimitFor(c.value), c.limit) << (c.value ? c.value : "(unset)");
}

// Ends only after the use has stopped: a use that goes on holds it off,
// and the end comes once, after the use.
TEST(IdleExit, EndsOnceTheUseHasStopped) {
  std::atomic<bool> inUse{true};
  std::atomic<int> ends{0};
  std::atomic<bool> endedWhileInUse{false};
  idleExit watch(std::chrono::milliseconds(50), [&] { return inUse.load(); }, [&] {
    if (inUse) endedWhileInUse = true;
    ++ends;
  });
  // Many looks, all in use.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ends, 0);
  inUse = false;
  EXPECT_TRUE(eventually([&] { return ends == 1; }));
  EXPECT_FALSE(endedWhileInUse);
}

TEST(IdleExit, StopsWatchingWhenDestroyed) {
  std::atomic<int> ends{0};
  { idleExit watch(std::chrono::hours(1), [] { return false; }, [&] { ++ends; }); }
  EXPECT_EQ(ends, 0);
}

}  // namespace
