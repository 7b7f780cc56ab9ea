#include "instance_lock.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using namespace testing_support;

// What a second start reads from the lock file: only a whole "PORT PID"
// line names a port; a line still being written, or anything else, does not.
TEST(InstancePort, OnlyAWholeLineNamesAPort) {
  struct contentCase {
    const char* content;
    int port;
  };
  const contentCase cases[] = {
      {"7777 4242\n", 7777},
      {"65535 1\n", 65535},
      {"", 0},
      {"7777", 0},
      {"7777 ", 0},
      {"7777 4242", 0},
      {"7777 4242\nmore", 0},
      {"0 4242\n", 0},
      {"65536 4242\n", 0},
      {"7777 0\n", 0},
      {"-7777 4242\n", 0},
      {"7777  4242\n", 0},
      {"1234567890 1\n", 0},
      {"backup 4242\n", 0},
  };
  for (const contentCase& c : cases) EXPECT_EQ(instancePort(c.content), c.port) << "«" << c.content << "»";
}

// Separate opens of the lock file hold their flocks apart, as two processes
// would: the second attempt sees the first holder and its port, and the
// lock is free again once the holder lets go.
TEST(InstanceLock, OneHolderAtATimeWhoSaysItsPort) {
  tempDir home;
  std::string folder = home / "config/vemra";
  instanceLock::attempt first = instanceLock::acquire(folder, std::chrono::milliseconds(0));
  ASSERT_TRUE(first.lock) << first.error;
  EXPECT_FALSE(first.held);
  first.lock->say(7781);

  instanceLock::attempt second = instanceLock::acquire(folder, std::chrono::milliseconds(0));
  EXPECT_FALSE(second.lock);
  EXPECT_TRUE(second.held);
  EXPECT_EQ(second.heldOnPort, 7781);

  first.lock.reset();
  EXPECT_EQ(readFile(folder + "/" + std::string(instanceLockName)), "");
  instanceLock::attempt third = instanceLock::acquire(folder, std::chrono::milliseconds(0));
  EXPECT_TRUE(third.lock);
  EXPECT_FALSE(third.held);
}

// A holder that has not said its port is waited for only as long as the
// bound; then the attempt tells that the folder is held, on no known port.
TEST(InstanceLock, AHolderThatSaysNoPortIsWaitedForWithinTheBound) {
  tempDir home;
  instanceLock::attempt first = instanceLock::acquire(home.path(), std::chrono::milliseconds(0));
  ASSERT_TRUE(first.lock);
  instanceLock::attempt second = instanceLock::acquire(home.path(), std::chrono::milliseconds(100));
  EXPECT_FALSE(second.lock);
  EXPECT_TRUE(second.held);
  EXPECT_EQ(second.heldOnPort, 0);
  EXPECT_EQ(second.error, "");
}

// What a holder that ended left in the file is cleared when the lock is
// taken over: nobody reads that old port any more.
TEST(InstanceLock, WhatAnEndedHolderSaidIsCleared) {
  tempDir home;
  writeFile(home / std::string(instanceLockName), "7790 99999\n", 0600);
  instanceLock::attempt taken = instanceLock::acquire(home.path(), std::chrono::milliseconds(0));
  ASSERT_TRUE(taken.lock);
  EXPECT_EQ(readFile(home / std::string(instanceLockName)), "");
}

}  // namespace
