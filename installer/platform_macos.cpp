#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "desktop.h"
#include "platform.h"
#include "process.h"

namespace platform {

std::string homeDir() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

std::string configDir() {
  std::string home = homeDir();
  return home.empty() ? std::string() : home + "/Library/Application Support";
}

namespace {

// The system tool of that name, as found on PATH, else in /usr/bin.
std::string systemTool(const std::string& name) {
  std::string found = lookPath(name, currentPath());
  return found.empty() ? "/usr/bin/" + name : found;
}

}  // namespace

std::string name() { return "macos"; }

std::vector<std::string> startDockerCommand() { return {systemTool("open"), "-a", "Docker"}; }

std::vector<std::string> openURLCommand() { return {systemTool("open")}; }

std::vector<std::string> alertCommand(const std::string& msg) {
  return {systemTool("osascript"), "-e", appleScriptAlert(msg)};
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

void closeOtherDescriptors(posix_spawn_file_actions_t*, posix_spawnattr_t* attr) {
  short flags = 0;
  posix_spawnattr_getflags(attr, &flags);
  posix_spawnattr_setflags(attr, flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
}

}  // namespace platform
