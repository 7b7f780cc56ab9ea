#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "backup_catalogue.h"

// What the user must hear of the automatic backups: the manage view shows
// it as a banner, and a scheduled run that fails says it in a desktop
// notification as well.

/// How long the schedule may be on without a good automatic backup (one
/// whose restore drill did not fail) before the page says so.
inline constexpr std::chrono::hours backupOverdueAfter{48};

/// One alert: its kind ("backupFailed", "drillFailed", "copyFailed" or
/// "backupOverdue")
/// and what the page says, in Italian, with what to do.
struct backupAlert {
  std::string kind;
  std::string message;
  bool operator==(const backupAlert&) const = default;
};

/// How the last scheduled run went, from its record (headless_backup.h).
struct lastAutomaticRun {
  std::time_t at = 0;  ///< when it ended
  bool ok = false;
  std::string name;   ///< the backup it took
  std::string error;  ///< why it failed
  std::optional<backupDrill> drill;  ///< its restore drill, when it had one
  std::string copyFailed;  ///< why its second copy failed; "" when it was copied or not asked for
};

/// The alerts for these facts: the last scheduled run (none before the
/// first), the backups folder, whether the schedule is on and since when
/// (its last change), at `now`. A run that failed, or whose drill failed,
/// is one alert until a backup of any kind is taken after it; so is a run
/// whose second copy failed, until a later run's copy is made; a schedule
/// that has been on for backupOverdueAfter with no good automatic backup
/// taken within that time is another.
std::vector<backupAlert> backupAlerts(const std::optional<lastAutomaticRun>& last, const backupCatalogue& catalogue,
                                      bool scheduleOn, std::time_t scheduleSetAt, std::time_t now);

/// The alerts of the installation in `workDir` at `now`, read from its
/// files: the last run's record, its copy's record, the backups folder and
/// the schedule.
std::vector<backupAlert> backupAlerts(const std::string& workDir, std::time_t now);

/// The last scheduled run's record, as runHeadlessBackup writes it; nullopt
/// when there is none or it cannot be read.
std::optional<lastAutomaticRun> parseAutomaticRunRecord(const std::string& text);
