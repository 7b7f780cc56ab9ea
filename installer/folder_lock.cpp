#include "folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "files.h"

namespace {

std::string folderLockPath(const std::string& folder) { return joinPath(folder, std::string(folderLockName)); }

// "ACTION PID\n" as the holder wrote it.
lockHolder readHolder(int fd) {
  char text[128];
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  lockHolder holder;
  if (n <= 0) return holder;
  std::string_view content(text, static_cast<size_t>(n));
  size_t space = content.find(' ');
  if (space == std::string_view::npos) return holder;
  holder.action = std::string(content.substr(0, space));
  for (char c : content.substr(space + 1)) {
    if (c < '0' || c > '9') break;
    holder.pid = holder.pid * 10 + (c - '0');
  }
  return holder;
}

// Opens (making it) the lock file; -1 with `error` set when it cannot.
int openLockFile(const std::string& folder, std::string& error) {
  if (std::string made = makeDirs(folder); !made.empty()) {
    error = made;
    return -1;
  }
  int fd;
  do fd = open(folderLockPath(folder).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) error = "impossibile aprire " + folderLockPath(folder) + ": " + fileFailureReason(errno);
  return fd;
}

}  // namespace

folderLock::~folderLock() {
  if (fd < 0) return;
  // What the file said is no longer true; the lock goes with the descriptor.
  [[maybe_unused]] int cleared = ftruncate(fd, 0);
  close(fd);
}

folderLock::attempt folderLock::acquire(const std::string& folder, std::string_view action,
                                        std::chrono::milliseconds bound) {
  attempt a;
  int fd = openLockFile(folder, a.error);
  if (fd < 0) return a;
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!lockExclusiveNow(fd)) {
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      if (errno == EWOULDBLOCK)
        a.heldBy = readHolder(fd);
      else
        a.error = "impossibile bloccare " + folderLockPath(folder) + ": " + fileFailureReason(errno);
      close(fd);
      return a;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  a.lock.reset(new folderLock(fd));
  a.lock->say(action);
  return a;
}

void folderLock::say(std::string_view action) {
  std::string text = std::string(action) + " " + std::to_string(getpid()) + "\n";
  // Should the write fail, the lock holds all the same; only who holds it
  // is not said.
  [[maybe_unused]] bool said =
      ftruncate(fd, 0) == 0 && pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

folderLock::attempt folderLock::tryAcquire(const std::string& folder, std::string_view action) {
  // folderLockHolder's shared lock lasts a read of a few bytes.
  return acquire(folder, action, std::chrono::milliseconds(200));
}

std::optional<lockHolder> folderLockHolder(const std::string& folder) {
  int fd;
  do fd = open(folderLockPath(folder).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::optional<lockHolder> holder;
  // A shared lock is refused while anyone holds the exclusive one.
  int r;
  do r = flock(fd, LOCK_SH | LOCK_NB);
  while (r != 0 && errno == EINTR);
  if (r != 0 && errno == EWOULDBLOCK) holder = readHolder(fd);
  close(fd);
  return holder;
}
