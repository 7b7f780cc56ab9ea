/*
 * Installs or removes the per-user job that starts the automatic backup, through systemd or
 * launchd depending on the platform. applyBackupJob picks the branch; each one works out its
 * paths, then writes or deletes the job's files, and asks the scheduler to take up the change.
 * Failing to handle the files ends the attempt with ok false, while a scheduler that does not
 * answer only leaves activeNow false, because the files are already right.
 */
#include "backup_scheduler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "files.h"
#include "platform.h"
#include "process.h"
#include "scheduler_files.h"

namespace {

// How long the scheduler may take to answer one call.
constexpr std::chrono::seconds schedulerCallLimit{20};

// Runs `program` (found on PATH) with `args`; whether it exited with 0.
bool tell(const std::string& program, const std::vector<std::string>& args) {
  command c;
  c.path = lookPath(program, currentPath());
  // A program missing from PATH counts as a scheduler that did not answer, just like a nonzero
  // exit.
  if (c.path.empty()) return false;
  c.args = args;
  c.env = currentEnvironment();
  c.output = outputMode::discard;
  c.timeLimit = schedulerCallLimit;
  return runProcess(c).ok();
}

// Removes `path`; "" or why not.
std::string removeFile(const std::string& path) {
  // A file already gone counts as removed, so switching off twice, or after a partial removal,
  // still succeeds.
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return "impossibile eliminare " + path + ": " + fileFailureReason(errno);
}

// Writes `text` at `path` (mode 0644, atomically); "" or why not.
std::string writeAt(const std::string& path, const std::string& text) {
  // The path must contain a slash: what precedes the last one is the folder to create, what
  // follows is the file name.
  size_t slash = path.find_last_of('/');
  std::string dir = path.substr(0, slash), name = path.substr(slash + 1);
  if (std::string made = makeDirs(dir); !made.empty()) return made;
  return writeFileAtomically(dir, name, text, 0644);
}

const std::string systemdUser = "--user";

schedulerOutcome systemdJob(const backupSchedule& schedule, const std::string& installerPath) {
  std::string configHome = platform::configDir();
  if (configHome.empty()) return {false, false, "La cartella della configurazione dell'utente non è nota."};
  std::string folder = systemdUserUnitFolder(configHome);
  std::string service = joinPath(folder, std::string(systemdServiceName));
  std::string timer = joinPath(folder, std::string(systemdTimerName));
  wantsLink link = systemdTimerWantsLink(configHome);

  if (!schedule.enabled) {
    // The timer is stopped while its unit file still exists; the reload after the deletions makes
    // systemd forget the units.
    bool stopped = tell("systemctl", {systemdUser, "stop", std::string(systemdTimerName)});
    for (const std::string& path : {link.path, timer, service})
      if (std::string failed = removeFile(path); !failed.empty()) return {false, false, failed + "."};
    bool reloaded = tell("systemctl", {systemdUser, "daemon-reload"});
    return {true, stopped && reloaded, "Backup automatici disattivati."};
  }

  // The unit is rendered before anything is written, so an unusable installer path leaves the
  // existing files as they were.
  std::optional<std::string> unit = systemdService(installerPath, scheduledEnvironment(currentEnvironment()));
  if (!unit) return {false, false, "Il percorso dell'installer non si può usare in un servizio di systemd: " + installerPath + "."};
  if (std::string failed = writeAt(service, *unit); !failed.empty()) return {false, false, failed + "."};
  if (std::string failed = writeAt(timer, systemdTimer(schedule.time)); !failed.empty()) return {false, false, failed + "."};
  std::string wantsDir = link.path.substr(0, link.path.find_last_of('/'));
  if (std::string made = makeDirs(wantsDir); !made.empty()) return {false, false, made + "."};
  std::string linkTemp = link.path + ".new";
  // symlink refuses a name that exists, so a leftover from an interrupted run is cleared first.
  // The rename then replaces an old link in one step, with no moment at which the timer is not
  // enabled.
  unlink(linkTemp.c_str());
  if (symlink(link.target.c_str(), linkTemp.c_str()) != 0 || rename(linkTemp.c_str(), link.path.c_str()) != 0) {
    // The reason is read before unlink, which may overwrite errno.
    std::string why = fileFailureReason(errno);
    unlink(linkTemp.c_str());
    return {false, false, "impossibile attivare il timer " + link.path + ": " + why + "."};
  }
  // The restart is tried only after a successful reload, since otherwise systemd could restart the
  // timer with the old time. It is a restart, not a start, so that a timer already running takes
  // the new one.
  bool now = tell("systemctl", {systemdUser, "daemon-reload"}) &&
             tell("systemctl", {systemdUser, "restart", std::string(systemdTimerName)});
  std::string when = "ogni giorno alle " + timeText(schedule.time);
  return {true, now,
          now ? "Backup automatici attivi: " + when + "."
              : "Backup automatici pianificati " + when + ": partiranno dal prossimo accesso al computer."};
}

schedulerOutcome launchdJob(const backupSchedule& schedule, const std::string& installerPath) {
  std::string home = platform::homeDir();
  if (home.empty()) return {false, false, "La cartella dell'utente non è nota."};
  std::string plist = launchAgentPath(home);
  // launchctl addresses a user's graphical session by numeric id: for user 501 the domain is
  // "gui/501".
  std::string domain = "gui/" + std::to_string(getuid());
  // A job already loaded goes first: launchd reads its file only when loading it.
  tell("launchctl", {"bootout", domain + "/" + std::string(launchAgentLabel)});
  // The answer to bootout is ignored because it also fails when no job was loaded, which is normal
  // on first use.
  if (!schedule.enabled) {
    if (std::string failed = removeFile(plist); !failed.empty()) return {false, false, failed + "."};
    return {true, true, "Backup automatici disattivati."};
  }
  std::optional<std::string> agent =
      launchAgentPlist(installerPath, schedule.time, scheduledEnvironment(currentEnvironment()));
  if (!agent) return {false, false, "Il percorso dell'installer non si può usare in un LaunchAgent: " + installerPath + "."};
  if (std::string failed = writeAt(plist, *agent); !failed.empty()) return {false, false, failed + "."};
  // The plist must be in place by now, as bootstrap loads the job from that path.
  bool now = tell("launchctl", {"bootstrap", domain, plist});
  std::string when = "ogni giorno alle " + timeText(schedule.time);
  return {true, now,
          now ? "Backup automatici attivi: " + when + "."
              : "Backup automatici pianificati " + when + ": partiranno dal prossimo accesso al computer."};
}

}  // namespace

// Any platform name other than "macos" is treated as systemd.
std::string_view userScheduler() { return platform::name() == "macos" ? "launchd" : "systemd"; }

schedulerOutcome applyBackupJob(const backupSchedule& schedule, const std::string& installerPath) {
  return userScheduler() == "launchd" ? launchdJob(schedule, installerPath) : systemdJob(schedule, installerPath);
}

schedulerOutcome removeBackupJob() {
  backupSchedule off;
  off.enabled = false;
  // The empty installer path is harmless because both branches return before using it when the
  // schedule is off.
  return applyBackupJob(off, "");
}
