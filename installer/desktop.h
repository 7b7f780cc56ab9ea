#pragma once

#include <string>
#include <vector>

/// The desktop hooks: the browser, Docker Desktop, the alert for a fatal
/// failure and notifications. They run the system's desktop tools through the process runner;
/// the commands differ per system (desktop_linux.cpp, desktop_macos.cpp).

/// Shows `url` in the default browser. Returns at once; a failure to start
/// the browser is not reported (the address is also on standard output).
void openBrowser(const std::string& url);

/// Starts Docker Desktop without waiting for it; false where this system
/// has no such way (see desktop::startDockerCommand) or it cannot start.
bool startDockerDesktop();

/// Opens the folder `dir` in the desktop's file manager (Finder, or what
/// xdg-open picks); whether the opener started.
bool openFolder(const std::string& dir);

/// Reports a failure that ends the installer's usefulness: one line
/// "vemra installer: <msg>" on standard error, then a modal alert with the
/// same text, waiting until the user dismisses it.
void showFatalError(const std::string& msg);

/// Shows `body` in a desktop notification titled `title`, where this system
/// has a way to; waits a few seconds at most for the tool, and says nothing
/// of a failure (what it tells is said elsewhere too).
void notifyDesktop(const std::string& title, const std::string& body);

/// The one-line AppleScript that shows `body` in a notification titled
/// `title`, both quoted as appleScriptAlert quotes its message.
std::string appleScriptNotification(const std::string& title, const std::string& body);

/// The one-line AppleScript that shows `msg` in a caution dialog titled
/// "vemra installer" with a single default OK button. The message is placed
/// inside an AppleScript string literal with backslashes, double quotes and
/// line breaks escaped, so it is always shown as plain text.
std::string appleScriptAlert(const std::string& msg);

/// The commands behind the hooks, one definition per system.
namespace desktop {

/// The program and arguments that start Docker Desktop; empty where the
/// installer cannot start Docker itself (on Linux the engine is a system
/// service that needs an administrator).
std::vector<std::string> startDockerCommand();

/// The program that opens a URL in the default browser, and its arguments
/// before the URL.
std::vector<std::string> openURLCommand();

/// The program and arguments that show `msg` in a modal alert titled
/// "vemra installer" and return when it is dismissed; empty when this system
/// has no way to show one.
std::vector<std::string> alertCommand(const std::string& msg);

/// The program and arguments that show a notification (notifyDesktop);
/// empty when this system has no way to show one.
std::vector<std::string> notificationCommand(const std::string& title, const std::string& body);

}  // namespace desktop
