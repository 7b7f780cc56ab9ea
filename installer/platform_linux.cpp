#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>

#include "platform.h"
#include "process.h"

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

std::vector<std::string> startDockerCommand() { return {}; }

std::vector<std::string> openURLCommand() {
  std::string program = lookPath("xdg-open", currentPath());
  if (program.empty()) return {};
  return {program};
}

std::vector<std::string> alertCommand(const std::string& msg) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!(display && *display) && !(wayland && *wayland)) return {};
  // Each tool takes the message as one argument of its own, so no character
  // in it can change what the tool does.
  if (std::string zenity = lookPath("zenity", currentPath()); !zenity.empty())
    return {zenity, "--warning", "--title=vemra installer", "--no-markup", "--text", msg};
  if (std::string kdialog = lookPath("kdialog", currentPath()); !kdialog.empty())
    return {kdialog, "--title", "vemra installer", "--sorry", msg};
  if (std::string xmessage = lookPath("xmessage", currentPath()); !xmessage.empty())
    return {xmessage, "-center", "-title", "vemra installer", "-buttons", "OK:0", "-default", "OK", msg};
  return {};
}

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
