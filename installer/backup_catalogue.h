#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup_copy.h"
#include "backup_drill.h"
#include "backup_retention.h"

// The backups folder: "backups" inside the work folder (mode 0700), one file
// per backup as backup_archive writes it. This reads what the folder holds,
// names new backups and decides which old ones go.

/// The kinds a manifest names.
inline constexpr std::string_view manualBackupKind = "manual";
inline constexpr std::string_view preUpdateBackupKind = "preUpdate";
inline constexpr std::string_view automaticBackupKind = "automatic";

/// A backup's name: the prefix, the UTC time it was taken, and the suffix
/// ("vemra-backup-2026-12-15-143005.tar"); an encrypted one ends otherwise
/// (backup_sealing.h).
inline constexpr std::string_view backupNamePrefix = "vemra-backup-";
inline constexpr std::string_view backupNameSuffix = ".tar";

/// How many backups taken before updates are kept; manual ones always are.
inline constexpr size_t preUpdateBackupsKept = 3;

/// One backup in the folder, as its manifest describes it.
struct backupFile {
  std::string name;       ///< the file's name in the folder
  std::string createdAt;  ///< UTC, "2026-12-15T14:30:05Z", from the manifest
  uint64_t bytes = 0;     ///< the file's size
  std::string kind;       ///< "manual", "preUpdate" or "automatic"
  bool encrypted = false; ///< sealed to the backup key: told by its name, not read (backup_sealing.h)
  std::optional<backupDrill> drill = std::nullopt;  ///< its last restore drill, from the folder's drillRecordName
  std::optional<backupCopy> copy = std::nullopt;    ///< its second copy, from the folder's copyRecordName
  bool operator==(const backupFile&) const = default;
};

/// What the backups folder holds.
struct backupCatalogue {
  std::string folder;
  /// The backups, newest first: by createdAt, and in the same second by
  /// the order they were named in (see newBackupName).
  std::vector<backupFile> backups;
  /// Other files in the folder: not backups this installer can read (a
  /// manifest missing, unreadable or from a newer installer, or a kind it
  /// does not know). They are never listed, deleted or overwritten.
  std::vector<std::string> others;
  std::string error;  ///< why the folder could not be read (Italian); "" also when it does not exist yet
};

/// The backups folder of the work folder `workDir`.
std::string backupsFolder(const std::string& workDir);

/// Reads `folder`: every regular file that does not start with "." is
/// opened and only its manifest read (at most 64 KiB), so listing stays
/// cheap whatever the backups' sizes; an encrypted backup, whose manifest
/// cannot be read without the passphrase, is listed from its name and its
/// first bytes; each backup's last drill and its second copy come from
/// the folder's drill and copy records. A missing folder holds no backups.
backupCatalogue readBackupCatalogue(const std::string& folder);

/// The name of a backup taken at `when`, e.g.
/// "vemra-backup-2026-12-15-143005.tar" (UTC), not yet used by any file of
/// `catalogue`: a second one in the same second is "…-143005-2.tar", and so on.
std::string newBackupName(std::time_t when, const backupCatalogue& catalogue);

/// The backups the retention rules remove: those taken before updates
/// beyond the newest preUpdateBackupsKept, and the automatic ones that
/// `automatic` does not keep (backup_retention; a backup whose last drill
/// passed counts as verified). Manual backups and other
/// files are never among them.
std::vector<std::string> backupsToRemove(const backupCatalogue& catalogue, const retentionPolicy& automatic = {});

/// When a backup was taken, from its createdAt ("2026-12-15T14:30:05Z");
/// nullopt when that is not such a time.
std::optional<std::time_t> backupTakenAt(std::string_view createdAt);

/// The newest backup, or null when there is none.
const backupFile* newestBackup(const backupCatalogue& catalogue);

/// Removes the backup `name` from `folder`; an Italian error, or "".
std::string removeBackup(const std::string& folder, const std::string& name);

/// How long a temporary file must have gone unwritten before it counts as
/// left behind. A backup or an upload under way writes to its file all the
/// time (and reads it back for seconds, not minutes).
inline constexpr std::time_t staleTemporaryAge = 15 * 60;

/// Removes the temporary files that a backup or an upload being written
/// left in `folder` when the installer stopped mid-way (a crash, a power
/// cut): those not modified in the `staleTemporaryAge` seconds before `now`
/// that no writer holds. A file still being written or held (a restore's
/// decrypted copy), by this installer or another one on the same folder, is
/// left alone.
void removeStaleBackupTemporaries(const std::string& folder, std::time_t now);

/// Removes the temporary files of backups and uploads in `folder` that no
/// writer holds any more, whatever their age: those of an installer that
/// was killed mid-way. For the start of the installer; one being written
/// by another process is left alone.
void removeAbandonedBackupTemporaries(const std::string& folder);
