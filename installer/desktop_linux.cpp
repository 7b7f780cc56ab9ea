#include <cstdlib>

#include "desktop.h"
#include "process.h"

namespace desktop {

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

std::vector<std::string> notificationCommand(const std::string& title, const std::string& body) {
  // The desktop's notification service, through its usual tool; the title
  // and body are arguments of their own.
  std::string notifySend = lookPath("notify-send", currentPath());
  if (notifySend.empty()) return {};
  return {notifySend, "--app-name=vemra installer", "--", title, body};
}

}  // namespace desktop
