#include "desktop.h"
#include "process.h"

namespace desktop {

namespace {

// The system tool of that name, as found on PATH, else in /usr/bin.
std::string systemTool(const std::string& name) {
  std::string found = lookPath(name, currentPath());
  return found.empty() ? "/usr/bin/" + name : found;
}

}  // namespace

std::vector<std::string> startDockerCommand() { return {systemTool("open"), "-a", "Docker"}; }

std::vector<std::string> openURLCommand() { return {systemTool("open")}; }

std::vector<std::string> alertCommand(const std::string& msg) {
  return {systemTool("osascript"), "-e", appleScriptAlert(msg)};
}

std::vector<std::string> notificationCommand(const std::string& title, const std::string& body) {
  return {systemTool("osascript"), "-e", appleScriptNotification(title, body)};
}

}  // namespace desktop
