#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

/// The name of the installer's own lock file in a work folder, beside the
/// runs' lock (folder_lock): that one is held while something acts on the
/// stack, this one for as long as an installer serves the folder.
inline constexpr std::string_view instanceLockName = ".vemra-installer.lock";

/// The lock that keeps one installer per work folder. An flock on the
/// folder's ".vemra-installer.lock", which says where the holder listens
/// ("PORT PID"); the system lets it go when the holder's process ends,
/// however it ends, so a file left by one that died is simply taken over.
/// Held while the object lives; its descriptor is close-on-exec, so no
/// child keeps it.
class instanceLock {
 public:
  ~instanceLock();
  instanceLock(const instanceLock&) = delete;
  instanceLock& operator=(const instanceLock&) = delete;

  /// The outcome of an attempt: the lock; or the port of the installer
  /// that holds it (0 when it did not say one within the wait); or why the
  /// lock file could not be used (an Italian reason).
  struct attempt {
    std::unique_ptr<instanceLock> lock;
    int heldOnPort = 0;
    bool held = false;
    std::string error;
  };

  /// Takes the lock of `folder` (made when missing), or tells on which port
  /// the installer that holds it listens. A holder that has not said its
  /// port yet (it is still starting) is waited for, at most `bound`; should
  /// it end meanwhile, the lock is taken.
  static attempt acquire(const std::string& folder, std::chrono::milliseconds bound);

  /// Says `port` as the one this installer listens on.
  void say(int port);

 private:
  explicit instanceLock(int fd) : fd(fd) {}
  int fd = -1;
};

/// How long a second start waits for the first to say its port.
inline constexpr std::chrono::seconds instanceStartBound{10};

/// The port in a lock file's content ("PORT PID\n", the whole line); 0 when
/// the content is not such a line (empty, cut short, not numbers).
int instancePort(std::string_view content);
