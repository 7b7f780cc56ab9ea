#pragma once

#include <string>

/// Shows `url` in the default browser. Returns at once; a failure to start
/// the browser is not reported (the address is also on standard output).
void openBrowser(const std::string& url);

/// Starts Docker Desktop without waiting for it; false where this system
/// has no such way (see platform::startDockerCommand) or it cannot start.
bool startDockerDesktop();

/// Reports a failure that ends the installer's usefulness: one line
/// "vemra installer: <msg>" on standard error, then a modal alert with the
/// same text, waiting until the user dismisses it.
void showFatalError(const std::string& msg);

/// The one-line AppleScript that shows `msg` in a caution dialog titled
/// "vemra installer" with a single default OK button. The message is placed
/// inside an AppleScript string literal with backslashes, double quotes and
/// line breaks escaped, so it is always shown as plain text.
std::string appleScriptAlert(const std::string& msg);
