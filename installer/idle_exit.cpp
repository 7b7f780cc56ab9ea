/*
 * Polls inUse from a background thread and calls onIdle once a whole limit has passed without use.
 */
#include "idle_exit.h"

#include <algorithm>
#include <string_view>
#include <utility>

std::chrono::milliseconds idleLimitFor(const char* testValue) {
  std::string_view digits = testValue ? testValue : "";
  // Nine digits at most keep the sum within even a 32-bit long; signs, spaces and "0" lead to
  // idleLimit as well.
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return idleLimit;
  long ms = 0;
  for (char c : digits) ms = ms * 10 + (c - '0');
  return ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::milliseconds(idleLimit);
}

idleExit::idleExit(std::chrono::milliseconds limit, std::function<bool()> inUse, std::function<void()> onIdle)
    : inUse(std::move(inUse)), onIdle(std::move(onIdle)) {
  watcher = std::thread([this, limit] { watch(limit); });
}

idleExit::~idleExit() {
  {
    std::lock_guard guard(lock);
    stopping = true;
  }
  wake.notify_all();
  watcher.join();
}

// With a limit of 30 minutes a tenth is 3 minutes, which the clamp cuts to 10 seconds. inUse runs
// with the lock held, so the destructor waits for a look in progress.
void idleExit::watch(std::chrono::milliseconds limit) {
  // A look every tenth of the limit: the end comes at most that much late.
  auto every = std::clamp<std::chrono::milliseconds>(limit / 10, std::chrono::milliseconds(20), std::chrono::seconds(10));
  auto idleSince = std::chrono::steady_clock::now();
  std::unique_lock guard(lock);
  while (!stopping) {
    auto now = std::chrono::steady_clock::now();
    if (inUse())
      idleSince = now;
    else if (now - idleSince >= limit) {
      // Released first, so that onIdle does not run under the lock.
      guard.unlock();
      onIdle();
      return;
    }
    wake.wait_for(guard, every, [this] { return stopping; });
  }
}
