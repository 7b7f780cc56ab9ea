#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup_schedule.h"

// The files through which the operating system's own scheduler runs the
// automatic backup while the installer is closed: a systemd user service
// and timer on Linux, a LaunchAgent on macOS. Each runs
// `<installer> --backup` once a day at the schedule's time. These functions
// only render the files and name their places; writing them, enabling and
// loading them is the caller's.

/// A variable of the scheduled run's environment.
using environmentVariable = std::pair<std::string, std::string>;

/// The environment of the scheduled run: PATH set to the folders where
/// docker and its helpers are installed (the scheduler's own PATH is
/// shorter than a login shell's), and, taken from `current` (NAME=value, as
/// this process has it), DOCKER_HOST, DOCKER_CONTEXT and DOCKER_CONFIG
/// where set, so that the scheduled run talks to the same Docker engine
/// as the installer that set the schedule. The scheduler provides HOME.
std::vector<environmentVariable> scheduledEnvironment(const std::vector<std::string>& current);

// ---- systemd (Linux) ----

/// The units' names.
inline constexpr std::string_view systemdServiceName = "vemra-backup.service";
inline constexpr std::string_view systemdTimerName = "vemra-backup.timer";

/// The folder of the user's own units: "<configHome>/systemd/user", where
/// configHome is $XDG_CONFIG_HOME or ~/.config (platform::configDir()).
std::string systemdUserUnitFolder(const std::string& configHome);

/// The link `systemctl --user enable` makes for the timer:
/// "<folder>/timers.target.wants/vemra-backup.timer", pointing to the timer
/// file by its absolute path. Made by hand, it takes effect at the next
/// start of the user's manager (the next login) without systemctl.
struct wantsLink {
  std::string path;
  std::string target;
};
wantsLink systemdTimerWantsLink(const std::string& configHome);

/// The service: a oneshot run of `installerPath --backup` with `environment`.
/// The path and each variable are written as one quoted word, with
/// systemd's escapes for specifiers ("%%"), quotes, backslashes, control
/// characters and bytes outside ASCII ("\xNN"). Nothing when systemd would
/// not run the path: not absolute, or holding a quote, an apostrophe, a
/// backslash or a control character (systemd refuses such program paths
/// however escaped); nor when a variable holds a NUL.
std::optional<std::string> systemdService(const std::string& installerPath,
                                          const std::vector<environmentVariable>& environment);

/// The timer: OnCalendar= every day at `at` (local time), Persistent=true so
/// that a run missed while the computer was off or asleep happens at its
/// next start, wanted by timers.target.
std::string systemdTimer(backupTime at);

// ---- launchd (macOS) ----

/// The LaunchAgent's label, and its file's name (label + ".plist").
inline constexpr std::string_view launchAgentLabel = "com.vemra.installer.backup";

/// "<home>/Library/LaunchAgents/com.vemra.installer.backup.plist".
std::string launchAgentPath(const std::string& home);

/// The LaunchAgent, from launchd.plist(5)'s keys: Label; ProgramArguments
/// (`installerPath`, "--backup"); StartCalendarInterval with Hour and
/// Minute (launchd runs a job whose time passed while the computer slept
/// when it wakes); EnvironmentVariables; ProcessType Background. Strings
/// are escaped for XML. Nothing when the path is not absolute, is not
/// UTF-8, or holds a character XML 1.0 cannot carry (most control
/// characters); likewise for the environment.
std::optional<std::string> launchAgentPlist(const std::string& installerPath, backupTime at,
                                            const std::vector<environmentVariable>& environment);
