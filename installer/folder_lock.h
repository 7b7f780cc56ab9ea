#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

/// The name of the lock file in a work folder.
inline constexpr std::string_view folderLockName = ".vemra.lock";

/// Who holds a folder's lock: the action it does ("backup", …, as
/// actionName says) and its process.
struct lockHolder {
  std::string action;  ///< "" when the holder has not written it yet
  pid_t pid = 0;       ///< 0 when unknown
};

/// The lock of one work folder: whatever acts on the stack there (a run of
/// this installer, a headless run in another process) holds it for as long
/// as it acts, so that two never act at once. An flock on the folder's
/// ".vemra.lock", whose content says who holds it; the system lets it go
/// when the holder's process ends, however it ends. Held while the object
/// lives; its descriptor is close-on-exec, so no child keeps it.
class folderLock {
 public:
  ~folderLock();
  folderLock(const folderLock&) = delete;
  folderLock& operator=(const folderLock&) = delete;

  /// The outcome of an attempt: the lock, or who holds it, or why the lock
  /// file could not be used (an Italian reason).
  struct attempt {
    std::unique_ptr<folderLock> lock;
    std::optional<lockHolder> heldBy;
    std::string error;
  };

  /// Takes the lock of `folder` (made when missing) for `action` at once,
  /// or tells who holds it. Another's look at who holds it (which holds a
  /// shared lock for an instant) is waited out, within a fraction of a second.
  static attempt tryAcquire(const std::string& folder, std::string_view action);

  /// Says `action` as the holder's action from now on (a later run of the
  /// same process that shares the lock).
  void say(std::string_view action);

  /// The same, waiting for a holder to let go for at most `bound`.
  static attempt acquire(const std::string& folder, std::string_view action, std::chrono::milliseconds bound);

 private:
  explicit folderLock(int fd) : fd(fd) {}
  int fd = -1;
};

/// Who holds the lock of `folder` now; nullopt when nobody does.
std::optional<lockHolder> folderLockHolder(const std::string& folder);
