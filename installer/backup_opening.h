#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backup_archive.h"

class durableFile;

// Reading an encrypted backup back with its passphrase: decrypted into a
// temporary file (mode 0600) in the backups folder, which is verified as a
// plain backup is and removed whatever happens, once its user is done.

/// Whether the file at `path` is an encrypted backup (its first bytes say
/// so), whatever its name.
bool isEncryptedFile(const std::string& path);

/// How a refusal of a backup ends: nothing was kept or changed.
inline constexpr const char* nothingChangedText = " Nulla è stato cambiato.\n";

/// The refusal when a backup is encrypted and no passphrase came.
std::string missingPassphraseText();

/// What an encrypted backup that did not open gives the page.
struct openRefusal {
  bool passphrase = false;  ///< the passphrase is wrong (the rest: the file is damaged or unreadable)
  std::string text;         ///< Italian, one sentence or two, ending with a full stop
};

/// Checks `passphrase` against the encrypted backup at `path` without
/// decrypting it: the header is read and the key derived again (about a
/// second). A file whose first chunk is damaged is found too; damage
/// further in is found only by openBackup. Empty text when it opens.
openRefusal checkPassphrase(const std::string& path, std::string_view passphrase);

/// An encrypted backup decrypted and verified, as a plain file that goes
/// with this object.
class openedBackup {
 public:
  openedBackup();
  ~openedBackup();
  openedBackup(openedBackup&&) noexcept;
  openedBackup& operator=(openedBackup&&) noexcept;

  bool ok() const { return failure.text.empty(); }
  /// Why not, when not ok().
  const openRefusal& error() const { return failure; }
  /// The plain backup's path, when ok().
  const std::string& path() const;
  /// Its manifest, as the verification read it.
  const backupManifest& manifest() const { return found; }

 private:
  friend openedBackup openBackup(const std::string&, std::string_view, const std::string&, const backupExpectation&);
  std::unique_ptr<durableFile> file;
  openRefusal failure;
  backupManifest found;
};

/// Decrypts the encrypted backup at `path` with `passphrase` into a
/// temporary file in `folder` and verifies it as `expected` says.
openedBackup openBackup(const std::string& path, std::string_view passphrase, const std::string& folder,
                        const backupExpectation& expected);
