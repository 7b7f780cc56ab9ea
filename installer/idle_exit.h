#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

/// How long the installer waits with no page open and no run under way
/// before it ends by itself (the next start brings it back).
inline constexpr std::chrono::minutes idleLimit{30};

/// Milliseconds that replace idleLimit, from 1 to 999999999. Nothing but a
/// test may set it.
inline constexpr const char* idleLimitTestVariable = "VEMRA_TEST_IDLE_LIMIT_MS";

/// idleLimit, unless `testValue` (the value of idleLimitTestVariable; null
/// when unset) is a number of milliseconds it accepts.
std::chrono::milliseconds idleLimitFor(const char* testValue);

/// Watches, on a thread of its own, whether the installer is in use. Once
/// `inUse` has said false at every look for `limit` on end, calls `onIdle`,
/// once, and looks no more. Stops watching when destroyed.
class idleExit {
 public:
  idleExit(std::chrono::milliseconds limit, std::function<bool()> inUse, std::function<void()> onIdle);
  ~idleExit();
  idleExit(const idleExit&) = delete;
  idleExit& operator=(const idleExit&) = delete;

 private:
  void watch(std::chrono::milliseconds limit);

  std::function<bool()> inUse;
  std::function<void()> onIdle;
  std::mutex lock;
  std::condition_variable wake;
  bool stopping = false;
  std::thread watcher;
};
