#pragma once

#include <ctime>
#include <vector>

// Which automatic backups to keep, counted as borg's `prune` counts them.
//
// Each rule (daily, then weekly, then monthly) walks the automatic backups
// from the newest and keeps the newest backup of each period it meets,
// until it has kept its count: periods without backups are not counted, and
// a backup another rule already kept does not count again (the rule goes on
// to an older period instead). A rule that runs out of backups before its
// count also keeps the oldest one. Periods are those of local time: the
// calendar day, the ISO 8601 week (Monday to Sunday, numbered by the year
// that holds its Thursday) and the calendar month.

/// How many periods of each length keep a backup. A count of 0 turns that
/// rule off.
struct retentionPolicy {
  int daily = 7;
  int weekly = 4;
  int monthly = 6;
  bool operator==(const retentionPolicy&) const = default;
};

/// One backup as retention sees it.
struct retainedBackup {
  std::time_t takenAt = 0;  ///< when it was taken (seconds since the epoch)
  bool automatic = false;   ///< taken by the schedule; manual and pre-update backups are never pruned
  bool verified = false;    ///< its restore drill passed
};

/// Why a backup is kept, or `pruned` when it is not.
enum class retentionReason {
  pruned,
  notAutomatic,    ///< manual or pre-update: never pruned
  daily,           ///< the newest of one of the last `daily` days with backups
  weekly,          ///< the newest of one of the `weekly` weeks before those
  monthly,         ///< likewise for months
  oldest,          ///< a rule had fewer backups than its count, and this is the oldest
  newestVerified,  ///< no rule keeps it, but no newer automatic backup passed its drill
};

/// For each of `backups` (in any order; two taken in the same second count
/// in the order given, the first as the newer), why it is kept or that it
/// is pruned. Pure apart from reading the local time zone (TZ).
std::vector<retentionReason> retainedBackups(const std::vector<retainedBackup>& backups,
                                             const retentionPolicy& policy);
