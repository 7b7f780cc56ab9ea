// Runs a program where netlink sockets cannot be made, as under qemu-user
// or on a kernel without sock_diag:
//
//   without_netlink [--without-proc-net] PROGRAM [ARGUMENT]...
//
// A seccomp filter, inherited by PROGRAM and its children, makes
// socket(AF_NETLINK, ...) fail with EAFNOSUPPORT and allows everything else.
// Before it runs PROGRAM it checks that a netlink socket is indeed refused.
//
// With --without-proc-net (as root), PROGRAM's /proc/net is empty as well,
// so that it has no way left to tell who owns a socket: in a mount
// namespace of its own, an empty tmpfs covers this process's
// /proc/PID/net, which PROGRAM keeps since it runs with the same pid (its
// children see their own). It checks that /proc/net/tcp is gone.
//
// Exit status 127 when the filter or the hiding cannot be set up or does
// not hold.

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <linux/netlink.h>

namespace {

#if defined(__x86_64__)
constexpr unsigned thisArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned thisArch = AUDIT_ARCH_AARCH64;
#else
#error "without_netlink knows only x86-64 and aarch64"
#endif

bool refuseNetlinkSockets() {
  sock_filter program[] = {
      // Calls made in another architecture's convention are let through;
      // the programs run here use this one.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, thisArch, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 2),
      // The first argument, the domain (its low 32 bits).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Covers this process's /proc/PID/net (what /proc/net and /proc/self/net
// lead to) with an empty tmpfs, seen in a mount namespace of its own.
bool hideProcNet() {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  std::string own = "/proc/" + std::to_string(getpid()) + "/net";
  return mount("none", own.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, "size=4k") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool withoutProcNet = argc >= 2 && std::strcmp(argv[1], "--without-proc-net") == 0;
  if (withoutProcNet) {
    --argc;
    ++argv;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: without_netlink [--without-proc-net] PROGRAM [ARGUMENT]...\n");
    return 127;
  }
  if (withoutProcNet && !hideProcNet()) {
    std::fprintf(stderr, "without_netlink: cannot hide /proc/net: %s\n", std::strerror(errno));
    return 127;
  }
  if (withoutProcNet && open("/proc/net/tcp", O_RDONLY | O_CLOEXEC) >= 0) {
    std::fprintf(stderr, "without_netlink: /proc/net/tcp can still be read\n");
    return 127;
  }
  if (!refuseNetlinkSockets()) {
    std::fprintf(stderr, "without_netlink: cannot install the seccomp filter: %s\n", std::strerror(errno));
    return 127;
  }
  int probe = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (probe >= 0 || errno != EAFNOSUPPORT) {
    std::fprintf(stderr, "without_netlink: a netlink socket could still be made\n");
    return 127;
  }
  execv(argv[1], argv + 1);
  std::fprintf(stderr, "without_netlink: cannot run %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
