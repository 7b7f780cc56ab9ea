#include "desktop.h"

#include <unistd.h>

#include "process.h"

namespace {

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
    ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  std::vector<std::string> argv = desktop::alertCommand(msg);
  if (!argv.empty()) runProcess(desktopCommand(argv));
}

std::string appleScriptAlert(const std::string& msg) {
  std::string quoted;
  for (char c : msg) {
    switch (c) {
      case '\\': quoted += "\\\\"; break;
      case '"': quoted += "\\\""; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      default: quoted += c;
    }
  }
  return "display dialog \"" + quoted +
         "\" with title \"vemra installer\" buttons {\"OK\"} default button 1 with icon caution";
}
