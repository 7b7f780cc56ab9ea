#pragma once

#include <chrono>
#include <string>
#include <string_view>

// One automatic backup with no server and no browser: what the operating
// system's scheduler runs ("vemra-installer --backup") while the installer
// is closed.

/// Where the last automatic backup's record is kept, in the work folder:
/// {"at", "ok", "name", "error", "log", "drill"}, the page's view of how it
/// went; "drill" is {"outcome", "reason"} of the backup's restore drill
/// (backup_drill), null when no backup was taken. The backup's second copy
/// is recorded with the backup (backup_copy), not here.
inline constexpr std::string_view automaticBackupRecordName = "automatic-backup.json";

/// How long a headless backup waits for a run under way (the page's, or
/// another headless one) to end before it gives up.
std::chrono::milliseconds headlessLockWait();

/// How a headless backup ended: the process's exit status (0 when the
/// backup was taken) and, otherwise, the one Italian line it says on
/// standard error.
struct headlessOutcome {
  int status = 0;
  std::string line;
};

/// The exit statuses besides 0.
inline constexpr int headlessBackupFailed = 1;  ///< the backup was tried and failed
inline constexpr int headlessNothingToSave = 2;  ///< no installation in the folder
inline constexpr int headlessBusy = 3;           ///< a run stayed under way past headlessLockWait
inline constexpr int headlessDrillFailed = 4;    ///< the backup was taken, but its restore drill failed
inline constexpr int headlessCopyFailed = 5;     ///< the backup was taken and kept here, but its second copy failed

/// Takes one automatic backup of the installation in `workDir`, holding
/// the folder's lock (folder_lock) for the whole run, so that the page's
/// installer refuses new runs meanwhile; drills its restore (backup_drill;
/// a failed drill leaves the backup in place, as the newest copy of the
/// data, and is the exit status headlessDrillFailed); copies it into the
/// schedule's second folder when one is set (backup_copy; a copy that
/// failed leaves the local backup as it is, and is the exit status
/// headlessCopyFailed unless the drill failed too, whose line then says
/// both); then prunes the automatic backups as the stored schedule's
/// policy says. The run's log and outcome go into
/// automaticBackupRecordName, whatever the outcome once the lock is held.
headlessOutcome runHeadlessBackup(const std::string& workDir);
