#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup_drill.h"
#include "backup_retention.h"

class state;

// The second copy: each new automatic backup, as it ends up in the backups
// folder (encrypted while encryption is on), is copied to a folder the user
// chose (an external disk, a network share, a synced folder). The copy is
// written under a temporary name there, flushed to disk, read back and
// compared with the local file by its SHA-256, and only then given the
// backup's name; then the automatic backups there are pruned by the same
// rule as the local ones. A copy that cannot be made leaves the local
// backup as it is. Each backup's copy is recorded in copyRecordName in its
// backups folder (docs/backup-format.md).

/// Why a copy was not made.
enum class copyFailure {
  none,         ///< copied and verified
  missing,      ///< the folder is not there (a disk not connected, a share not mounted)
  notAFolder,   ///< the path names a file, or passes through one
  notWritable,  ///< permission denied, or a read-only disk
  full,         ///< no room for the copy
  unreadable,   ///< the local backup could not be read
  mismatch,     ///< what was written did not read back the same
  failed,       ///< another error of the disk
};

/// How copying one backup went.
struct copyResult {
  copyFailure failure = copyFailure::none;
  std::string reason;  ///< why not (Italian, with what to do); "" when copied
  bool ok() const { return failure == copyFailure::none; }
  bool operator==(const copyResult&) const = default;
};

/// A backup's copy as recorded.
struct backupCopy {
  std::string at;      ///< UTC, "2026-12-15T14:30:05Z", when the attempt ended
  std::string folder;  ///< where it was copied, or was to be
  copyResult outcome;
  bool operator==(const backupCopy&) const = default;
};

/// The record of the copies, in the backups folder: hidden, so that the
/// catalogue never takes it for a backup. Mode 0600, written atomically.
/// {"copies": {name: {"at", "folder", "outcome", "reason"}}}.
inline constexpr std::string_view copyRecordName = ".copies.json";

/// "copied", "missing", "notAFolder", "notWritable", "full", "unreadable",
/// "mismatch", "failed": the record's words.
std::string_view copyFailureName(copyFailure failure);

/// The copies recorded in the backups folder `folder`, by backup name;
/// empty when there is no record or it cannot be read.
std::map<std::string, backupCopy> readCopyRecords(const std::string& folder);

/// Records `copy` as the copy of the backup `name` in `folder`, dropping
/// the entries of backups no longer there. An Italian error, or "".
std::string recordCopy(const std::string& folder, const std::string& name, const backupCopy& copy);

/// Copies the backup `name` of `folder` into `destination` under the same
/// name (mode 0600): written under a temporary name, flushed, its cached
/// pages dropped and read back, its SHA-256 compared with the one of the
/// bytes read from the local file, then renamed. On failure nothing is
/// left in `destination` and the local file is untouched. A file of that
/// name already there is replaced (it can only be an earlier copy of the
/// same backup).
copyResult copyBackupFile(const std::string& folder, const std::string& name, const std::string& destination);

/// What is wrong with `destination` as the folder of the copies of the
/// backups folder `backups` (Italian, for the field "copyTo"), or "": it
/// must be a folder this user can write into, and not the backups folder
/// itself.
std::string copyFolderProblem(const std::string& destination, const std::string& backups);

/// What pruning the copies did.
struct prunedCopies {
  std::vector<std::string> removed;  ///< the names removed
  std::vector<std::string> errors;   ///< why others could not be (Italian)
};

/// Removes from `destination` the automatic backups that `keep` does not
/// keep, counted as in the backups folder (backupsToRemove), with `drills`
/// (the local folder's, by name) telling which passed their drill, so that
/// the newest verified one stays. Manual and pre-update backups, and files
/// that are not backups, are never removed there.
prunedCopies pruneCopies(const std::string& destination, const retentionPolicy& keep,
                         const std::map<std::string, backupDrill>& drills);

/// After the new automatic backup `name` of `workDir`: copies it into
/// `destination` (copyBackupFile), records the outcome (recordCopy), and
/// after a copy that was made prunes the folder (pruneCopies), logging
/// each step. Returns the recorded copy; a record that cannot be written
/// is logged, and a copy that was made then counts as failed.
backupCopy keepSecondCopy(state& st, const std::string& workDir, const std::string& name,
                          const std::string& destination, const retentionPolicy& keep);
