#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/in_pcb.h>
#include <netinet/tcp_var.h>
#include <sys/event.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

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
// as netstat reads it): each entry carries the socket's addresses, ports and
// owner. Written from the SDK's headers; it has not been run on macOS yet,
// since the installer's tests run on Linux only.

namespace platform {

namespace {

size_t roundUp64(size_t n) { return n > 0 ? 1 + ((n - 1) | (sizeof(uint64_t) - 1)) : sizeof(uint64_t); }

}  // namespace

std::optional<uid_t> loopbackPeerOwner(int connectedSocket) {
  sockaddr_in self{}, peer{};
  socklen_t selfLength = sizeof self, peerLength = sizeof peer;
  if (getsockname(connectedSocket, reinterpret_cast<sockaddr*>(&self), &selfLength) != 0 ||
      getpeername(connectedSocket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
      self.sin_family != AF_INET || peer.sin_family != AF_INET)
    return std::nullopt;
  std::vector<char> list;
  size_t length = 0;
  // The list may grow between the two calls; leave it room.
  for (int tries = 0; tries < 3; ++tries) {
    if (sysctlbyname("net.inet.tcp.pcblist64", nullptr, &length, nullptr, 0) != 0) return std::nullopt;
    length += length / 4 + 4096;
    list.resize(length);
    if (sysctlbyname("net.inet.tcp.pcblist64", list.data(), &length, nullptr, 0) == 0) break;
    if (errno != ENOMEM) return std::nullopt;
    length = 0;
  }
  if (length < sizeof(xinpgen)) return std::nullopt;
  const char* end = list.data() + length;
  const char* at = list.data() + roundUp64(reinterpret_cast<const xinpgen*>(list.data())->xig_len);
  while (at + sizeof(xinpgen) <= end && reinterpret_cast<const xinpgen*>(at)->xig_len > sizeof(xinpgen)) {
    const auto* entry = reinterpret_cast<const xtcpcb64*>(at);
    if (at + sizeof(xtcpcb64) > end) break;
    const xinpcb64& pcb = entry->xt_inpcb;
    // The peer's socket: its own address is our peer's, its peer is us.
    if (pcb.inp_lport == peer.sin_port && pcb.inp_fport == self.sin_port &&
        pcb.inp_dependladdr.inp46_local.ia46_addr4.s_addr == peer.sin_addr.s_addr &&
        pcb.inp_dependfaddr.inp46_foreign.ia46_addr4.s_addr == self.sin_addr.s_addr)
      return pcb.xi_socket.so_uid;
    at += roundUp64(reinterpret_cast<const xinpgen*>(at)->xig_len);
  }
  return std::nullopt;
}

}  // namespace platform
