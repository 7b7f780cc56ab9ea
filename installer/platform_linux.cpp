#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files.h"
#include "platform.h"
#include "proc_net_tcp.h"

namespace platform {

std::string homeDir() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

std::string configDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return xdg[0] == '/' ? xdg : "";
  std::string home = homeDir();
  return home.empty() ? std::string() : home + "/.config";
}

std::string name() { return "linux"; }

std::string executablePath() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return {};
  return std::string(path, static_cast<size_t>(n));
}

void tuneAllocator() {
  // glibc keeps freed heap memory for reuse; blocks from 128 KiB up are
  // mapped on their own instead, and unmapped when freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

bool makePipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0; }

int makeStreamSocket(int family) { return socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }

void widenPipe(int fd, int bytes) { fcntl(fd, F_SETPIPE_SZ, bytes); }

void startWriteback(int fd, uint64_t offset, uint64_t bytes) {
  sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(bytes), SYNC_FILE_RANGE_WRITE);
}

// A pidfd (Linux 5.3): readable once the process has ended; close-on-exec
// from the start.
int childExitDescriptor(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// renameat2 with RENAME_NOREPLACE (Linux 3.15; glibc 2.28). A file system
// that lacks it answers EINVAL, an older kernel ENOSYS.
int renameWithoutReplacing(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  return errno == EINVAL || errno == ENOSYS ? ENOTSUP : errno;
}

void closeOtherDescriptors(posix_spawn_file_actions_t* actions, posix_spawnattr_t*) {
  posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
}

}  // namespace platform

// ---- The owner of a loopback connection's other end ----

namespace platform {

namespace {

// Asks the kernel's socket table (sock_diag over netlink) for the TCP socket
// whose own address is `self` and whose peer is `peer`; that socket's owner.
std::optional<uid_t> tcpSocketOwner(const sockaddr_storage& self, const sockaddr_storage& peer) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  inet_diag_req_v2& req = message.request;
  req.sdiag_family = static_cast<uint8_t>(self.ss_family);
  req.sdiag_protocol = IPPROTO_TCP;
  req.idiag_states = ~0u;
  req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // The installer listens on 127.0.0.1 alone, so both ends are IPv4.
  if (self.ss_family != AF_INET) return std::nullopt;
  const auto& s = reinterpret_cast<const sockaddr_in&>(self);
  const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
  req.id.idiag_sport = s.sin_port;
  req.id.idiag_dport = p.sin_port;
  std::memcpy(req.id.idiag_src, &s.sin_addr, sizeof s.sin_addr);
  std::memcpy(req.id.idiag_dst, &p.sin_addr, sizeof p.sin_addr);

  int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uid_t> owner;
  if (sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    // The kernel answers at once: one inet_diag_msg, or an error.
    alignas(nlmsghdr) char answer[8192];
    ssize_t n = recv(nl, answer, sizeof answer, 0);
    for (auto* h = reinterpret_cast<nlmsghdr*>(answer); n > 0 && NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (found->id.idiag_sport == req.id.idiag_sport && found->id.idiag_dport == req.id.idiag_dport) {
        owner = found->idiag_uid;
        break;
      }
    }
  }
  close(nl);
  return owner;
}

// The same from the socket tables in /proc/net, for where netlink's
// sock_diag is missing: kernels without inet_diag, and qemu-user, which does
// not emulate it. An IPv4 peer may be an IPv6 socket, listed in tcp6.
std::optional<uid_t> procNetSocketOwner(const sockaddr_storage& self, const sockaddr_storage& peer) {
  constexpr size_t limit = 16 << 20;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
    if (std::optional<uid_t> owner = procNetTcpOwner(readSmallFile(table, limit), self, peer)) return owner;
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> loopbackPeerOwner(int connectedSocket) {
  sockaddr_storage self{}, peer{};
  socklen_t selfLength = sizeof self, peerLength = sizeof peer;
  if (getsockname(connectedSocket, reinterpret_cast<sockaddr*>(&self), &selfLength) != 0 ||
      getpeername(connectedSocket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
      self.ss_family != peer.ss_family)
    return std::nullopt;
  // The peer's socket is the one whose own address is our peer's.
  if (std::optional<uid_t> owner = tcpSocketOwner(peer, self)) return owner;
  return procNetSocketOwner(peer, self);
}

}  // namespace platform
