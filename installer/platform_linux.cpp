#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>

#include "platform.h"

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

void tuneAllocator() {
  // glibc keeps freed heap memory for reuse; blocks from 128 KiB up are
  // mapped on their own instead, and unmapped when freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

bool makePipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0; }

void closeOtherDescriptors(posix_spawn_file_actions_t* actions, posix_spawnattr_t*) {
  posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
}

}  // namespace platform
