/*
 * Builds command lines for the desktop's tools and hands them to the process runner. The
 * per-system functions in `desktop` supply the program and its arguments, and an empty list means
 * there is no such tool, so each hook checks for that before it builds a command. Opening and
 * starting use startProcess and go on at once; the alert and the notification use runProcess and
 * wait for the tool to end.
 */
#include "desktop.h"

#include <unistd.h>

#include <chrono>

#include "process.h"

namespace {

// `argv` must not be empty, since its first element becomes the program path and the rest its
// arguments.
command desktopCommand(std::vector<std::string> argv) {
  command cmd;
  cmd.path = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.env = currentEnvironment();
  return cmd;
}

}  // namespace

void openBrowser(const std::string& url) {
  std::vector<std::string> argv = desktop::openURLCommand();
  if (argv.empty()) return;
  argv.push_back(url);
  startProcess(desktopCommand(argv));
}

bool openFolder(const std::string& dir) {
  std::vector<std::string> argv = desktop::openURLCommand();
  if (argv.empty()) return false;
  argv.push_back(dir);
  // An empty result from startProcess means the program started; it says nothing of whether the
  // folder was then shown.
  return startProcess(desktopCommand(argv)).empty();
}

bool startDockerDesktop() {
  std::vector<std::string> argv = desktop::startDockerCommand();
  if (argv.empty()) return false;
  return startProcess(desktopCommand(argv)).empty();
}

void showFatalError(const std::string& msg) {
  std::string line = "vemra installer: " + msg + "\n";
  // One write, so the line is never interleaved with other output.
  for (size_t done = 0; done < line.size();) {
    // A short write resumes at `done`; an error ends the loop instead of retrying, so the alert
    // below is still attempted.
    ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  std::vector<std::string> argv = desktop::alertCommand(msg);
  if (!argv.empty()) runProcess(desktopCommand(argv));
}

namespace {

// `text` as an AppleScript string literal: quoted, with backslashes, double
// quotes and line breaks escaped, so it is always plain text.
std::string appleScriptString(const std::string& text) {
  // Each character is escaped once in a single pass, so added backslashes are not escaped again:
  // say "hi" becomes "say \"hi\"".
  std::string quoted = "\"";
  for (char c : text) {
    switch (c) {
      case '\\': quoted += "\\\\"; break;
      case '"': quoted += "\\\""; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      default: quoted += c;
    }
  }
  return quoted + "\"";
}

}  // namespace

std::string appleScriptAlert(const std::string& msg) {
  return "display dialog " + appleScriptString(msg) +
         " with title \"vemra installer\" buttons {\"OK\"} default button 1 with icon caution";
}

std::string appleScriptNotification(const std::string& title, const std::string& body) {
  return "display notification " + appleScriptString(body) + " with title " + appleScriptString(title);
}

void notifyDesktop(const std::string& title, const std::string& body) {
  std::vector<std::string> argv = desktop::notificationCommand(title, body);
  if (argv.empty()) return;
  command cmd = desktopCommand(argv);
  // Bounds the wait, because runProcess would otherwise hold the caller for as long as the tool
  // hangs.
  cmd.timeLimit = std::chrono::seconds(10);
  runProcess(cmd);
}
