#include <fcntl.h>
#include <unistd.h>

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

void closeOtherDescriptors(posix_spawn_file_actions_t*, posix_spawnattr_t* attr) {
  short flags = 0;
  posix_spawnattr_getflags(attr, &flags);
  posix_spawnattr_setflags(attr, flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
}

}  // namespace platform
