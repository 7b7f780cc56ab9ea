#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backup_retention.h"
#include "settings_check.h"

// The schedule of automatic backups, as the user set it in the manage view
// and as the configuration folder keeps it ("backup-schedule.json").

/// A time of day, local time.
struct backupTime {
  int hour = 3;
  int minute = 0;
  bool operator==(const backupTime&) const = default;
};

/// The schedule's settings; the defaults are those of a schedule never set.
struct backupSchedule {
  bool enabled = false;
  backupTime time;         ///< every day at this time
  retentionPolicy keep;    ///< what pruning keeps of the automatic backups
  std::string copyTo;      ///< the folder for a second copy (absolute); "" for none
  bool encrypted = false;  ///< encrypt to the key in the configuration folder
  bool operator==(const backupSchedule&) const = default;
};

/// The most periods of each length a rule may keep.
inline constexpr int mostKeptPeriods = 999;

/// The fewest characters (Unicode code points) and the most bytes of a
/// passphrase.
inline constexpr size_t shortestPassphrase = 8;
inline constexpr size_t longestPassphraseBytes = 1024;

/// The schedule's file in the configuration folder.
inline constexpr std::string_view backupScheduleFileName = "backup-schedule.json";

/// "03:00": two digits each, as the document and the timer write it.
std::string timeText(backupTime t);

struct decodedSchedule {
  backupSchedule schedule;          ///< meaningful only without errors
  std::vector<fieldError> errors;   ///< at most one per field, in the page's order
};

/// Decodes {"enabled", "time", "keep": {"daily", "weekly", "monthly"},
/// "copyTo", "encrypted"}: a member that is missing keeps its value from
/// `base` (the stored schedule for a request, the defaults for the file);
/// other members (e.g. "passphrase") are not read here. Fields: "enabled"
/// and "encrypted" booleans; "time" "HH:MM" from 00:00 to 23:59; each of
/// "keep.daily", "keep.weekly", "keep.monthly" a whole number from 0 to
/// mostKeptPeriods, and "keep" when all three are 0 (nothing would be
/// kept); "copyTo" "" or an absolute path without control characters.
/// A body that is not a JSON object gives one error, for the field "".
decodedSchedule decodeSchedule(std::string_view body, const backupSchedule& base = {});

/// What is wrong with a new passphrase, for the field "passphrase"; an
/// empty message when it is usable: at least shortestPassphrase characters
/// of valid UTF-8, at most longestPassphraseBytes bytes.
fieldError passphraseError(std::string_view passphrase);

/// The schedule as its file holds it, and as it goes to the page.
std::string scheduleDocument(const backupSchedule& schedule);

/// Writes the schedule into `configDir` (mode 0600, replaced atomically):
/// an Italian error naming the file, or "".
std::string saveSchedule(const std::string& configDir, const backupSchedule& schedule);

struct loadedSchedule {
  backupSchedule schedule;          ///< the defaults when the file is missing or unreadable
  bool found = false;               ///< the file exists
  std::vector<fieldError> errors;   ///< why the file could not be used, as decodeSchedule says
};

/// The schedule stored in `configDir`.
loadedSchedule loadSchedule(const std::string& configDir);
