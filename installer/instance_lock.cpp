#include "instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "files.h"

namespace {

std::string instanceLockPath(const std::string& folder) { return joinPath(folder, std::string(instanceLockName)); }

// A number of at most 9 digits at the start of `text`, and where it ends;
// nullopt when there is none.
std::optional<long> leadingNumber(std::string_view text, size_t& end) {
  end = 0;
  long value = 0;
  while (end < text.size() && end < 9 && text[end] >= '0' && text[end] <= '9') value = value * 10 + (text[end++] - '0');
  if (end == 0 || (end < text.size() && text[end] >= '0' && text[end] <= '9')) return std::nullopt;
  return value;
}

int readPort(int fd) {
  char text[64];
  ssize_t n;
  do n = pread(fd, text, sizeof text, 0);
  while (n < 0 && errno == EINTR);
  return n > 0 ? instancePort(std::string_view(text, static_cast<size_t>(n))) : 0;
}

}  // namespace

int instancePort(std::string_view content) {
  size_t end = 0;
  std::optional<long> port = leadingNumber(content, end);
  if (!port || *port < 1 || *port > 65535 || end >= content.size() || content[end] != ' ') return 0;
  std::string_view rest = content.substr(end + 1);
  std::optional<long> pid = leadingNumber(rest, end);
  if (!pid || *pid < 1 || rest.substr(end) != "\n") return 0;
  return static_cast<int>(*port);
}

instanceLock::~instanceLock() {
  if (fd < 0) return;
  // The port is no longer served; the lock goes with the descriptor.
  [[maybe_unused]] int cleared = ftruncate(fd, 0);
  close(fd);
}

instanceLock::attempt instanceLock::acquire(const std::string& folder, std::chrono::milliseconds bound) {
  attempt a;
  if (std::string made = makeDirs(folder); !made.empty()) {
    a.error = made;
    return a;
  }
  int fd;
  do fd = open(instanceLockPath(folder).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    a.error = "impossibile aprire " + instanceLockPath(folder) + ": " + fileFailureReason(errno);
    return a;
  }
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (lockExclusiveNow(fd)) {
      // Whatever a holder that died had said is not true any more.
      [[maybe_unused]] int cleared = ftruncate(fd, 0);
      a.held = false;
      a.heldOnPort = 0;
      a.lock.reset(new instanceLock(fd));
      return a;
    }
    if (errno != EWOULDBLOCK) {
      a.error = "impossibile bloccare " + instanceLockPath(folder) + ": " + fileFailureReason(errno);
      break;
    }
    a.held = true;
    a.heldOnPort = readPort(fd);
    // A holder between its lock and its listener says its port in a moment.
    if (a.heldOnPort != 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  close(fd);
  return a;
}

void instanceLock::say(int port) {
  std::string text = std::to_string(port) + " " + std::to_string(getpid()) + "\n";
  // Should the write fail, the lock holds all the same; a second start then
  // finds no port to open and says so.
  [[maybe_unused]] bool said =
      ftruncate(fd, 0) == 0 && pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}
