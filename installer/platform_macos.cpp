#include <fcntl.h>
#include <limits.h>
#include <mach-o/dyld.h>
#include <sys/event.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "macos_socket_list.h"
#include "platform.h"

namespace platform {

std::string homeDir() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

std::string configDir() {
  std::string home = homeDir();
  return home.empty() ? std::string() : home + "/Library/Application Support";
}

std::string name() { return "macos"; }

std::string executablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (size == 0 || _NSGetExecutablePath(path.data(), &size) != 0) return {};
  path.resize(std::strlen(path.c_str()));
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// The macOS allocator returns large blocks to the system by itself.
void tuneAllocator() {}

bool makePipe(int fds[2]) {
  if (pipe(fds) != 0) return false;
  // Children are spawned with POSIX_SPAWN_CLOEXEC_DEFAULT, so the short
  // window before these flags are set leaks nothing into them.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
}

// No flag of socket() sets close-on-exec here; as for the pipes, the
// children's POSIX_SPAWN_CLOEXEC_DEFAULT covers the window before it is set.
int makeStreamSocket(int family) {
  int fd = socket(family, SOCK_STREAM, 0);
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

// A pipe here grows by itself while a writer keeps it full.
void widenPipe(int, int) {}

// No call here starts a file's writeback without waiting for it; fsync
// does it all at the end.
void startWriteback(int, uint64_t, uint64_t) {}

// renamex_np with RENAME_EXCL (macOS 10.12); a volume that cannot do it
// answers ENOTSUP. Written from the SDK's documentation; not run here yet.
int renameWithoutReplacing(const char* from, const char* to) {
  if (renamex_np(from, to, RENAME_EXCL) == 0) return 0;
  return errno;
}

void closeOtherDescriptors(posix_spawn_file_actions_t*, posix_spawnattr_t* attr) {
  short flags = 0;
  posix_spawnattr_getflags(attr, &flags);
  posix_spawnattr_setflags(attr, flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
}

// A kqueue of its own that reports the child's exit (EVFILT_PROC,
// NOTE_EXIT); a kqueue is readable while it holds an event, and no child
// inherits one. A child that has ended already cannot be registered
// (ESRCH): a user event, triggered at once, makes the queue readable all
// the same. Written from the SDK's documentation; not run here yet, since
// the installer's tests run on Linux only.
int childExitDescriptor(pid_t pid) {
  int queue = kqueue();
  if (queue < 0) return -1;
  fcntl(queue, F_SETFD, FD_CLOEXEC);
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (kevent(queue, &change, 1, nullptr, 0, nullptr) == 0) return queue;
  if (errno == ESRCH) {
    EV_SET(&change, 0, EVFILT_USER, EV_ADD | EV_ONESHOT, NOTE_TRIGGER, 0, nullptr);
    if (kevent(queue, &change, 1, nullptr, 0, nullptr) == 0) return queue;
  }
  int saved = errno;
  close(queue);
  errno = saved;
  return -1;
}

}  // namespace platform

// ---- The owner of a loopback connection's other end ----
//
// Read from the kernel's list of TCP sockets (sysctl net.inet.tcp.pcblist64,
// as netstat reads it), which macos_socket_list.h walks. It has not been run
// on macOS yet: the installer's tests run on Linux, where that walk is
// tested over lists built from its declared layout.

namespace platform {

std::optional<uid_t> loopbackPeerOwner(int connectedSocket) {
  sockaddr_storage self{}, peer{};
  socklen_t selfLength = sizeof self, peerLength = sizeof peer;
  if (getsockname(connectedSocket, reinterpret_cast<sockaddr*>(&self), &selfLength) != 0 ||
      getpeername(connectedSocket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
      self.ss_family != peer.ss_family)
    return std::nullopt;
  std::string list;
  size_t length = 0;
  // The list may grow between the two calls; leave it room.
  for (int tries = 0; tries < 3; ++tries) {
    if (sysctlbyname("net.inet.tcp.pcblist64", nullptr, &length, nullptr, 0) != 0) return std::nullopt;
    length += length / 4 + 4096;
    list.resize(length);
    if (sysctlbyname("net.inet.tcp.pcblist64", list.data(), &length, nullptr, 0) == 0) {
      list.resize(length);
      // The peer's socket is the one whose own address is our peer's.
      return macosSocketListOwner(list, peer, self);
    }
    if (errno != ENOMEM) return std::nullopt;
    length = 0;
  }
  return std::nullopt;
}

}  // namespace platform
