#pragma once

#include <string>
#include <string_view>

#include "backup_schedule.h"

// The job through which the operating system's own scheduler runs the
// automatic backup while the installer is closed: its files (rendered by
// scheduler_files) written or removed, and the user's scheduler told where
// it answers.

/// The user's scheduler on this system, as the schedule's document names
/// it: "systemd" (Linux) or "launchd" (macOS).
std::string_view userScheduler();

/// What became of the job.
struct schedulerOutcome {
  bool ok = false;         ///< the files are as the schedule says (written, or gone when off)
  bool activeNow = false;  ///< the scheduler took the change at once
  std::string said;        ///< for the page, in Italian: what happened, or why not
};

/// Makes the job match `schedule`: on, its files written for
/// `installerPath` (absolute) at the schedule's time, and the timer
/// enabled by its wants-link (systemd) so that it holds from the next login
/// even where no user manager answers now; off, the files and the link
/// removed. Either way the scheduler is then told, where it answers
/// (systemctl --user, launchctl), each call within its time limit.
schedulerOutcome applyBackupJob(const backupSchedule& schedule, const std::string& installerPath);

/// Removes the job and its files (the uninstall's part).
schedulerOutcome removeBackupJob();
