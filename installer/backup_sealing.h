#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backup_catalogue.h"
#include "backup_encryption.h"

// Encrypting a finished backup: the plain file, written and verified as
// every backup is, is encrypted to the stored public key into a file of its
// own, and then removed. An encrypted file cannot tell its manifest without
// the passphrase, so its name says what the list shows: the time it was
// taken and its kind, "vemra-backup-2026-12-15-143005.automatic.tar.enc"
// for the plain "vemra-backup-2026-12-15-143005.tar" (docs/backup-format.md).

/// The end of an encrypted backup's name.
inline constexpr std::string_view sealedBackupSuffix = ".tar.enc";

/// Whether backups of `kind` are encrypted while encryption is on: all but
/// those taken before an update, which the update's own rollback restores
/// with no one there to type a passphrase.
bool sealsKind(std::string_view kind);

/// The encrypted backup's name for the plain backup `plainName` of `kind`.
std::string sealedBackupName(const std::string& plainName, std::string_view kind);

/// The plain name an encrypted backup's name was made from; `sealedName`
/// itself when it is not such a name.
std::string plainBackupName(const std::string& sealedName);

/// The file `name` in `folder` as the list shows it, when it is an
/// encrypted backup: its name as sealedBackupName makes them and its first
/// bytes those of an encrypted file. The time and kind come from the name,
/// the size from the file.
std::optional<backupFile> sealedBackupFile(const std::string& folder, const std::string& name);

struct sealOutcome {
  std::string name;   ///< the encrypted backup's name in the folder
  std::string error;  ///< why not (Italian); the plain backup is then removed too
  bool ok() const { return error.empty(); }
};

/// Encrypts the verified plain backup `plainName` of `kind` in `folder` for
/// `key` into its own file (written under a temporary name, flushed,
/// renamed), then removes the plain one. Whatever happens, no plain file is
/// left: a backup that should be encrypted and is not is no backup.
sealOutcome sealBackup(const std::string& folder, const std::string& plainName, std::string_view kind,
                       const backupKey& key);
