/*
 * Encrypts a finished plain backup into a file of its own and recognises such files later from
 * their names. sealBackup streams the plain file through the encryption into a temporary file,
 * commits it under a name carrying the time and kind, and then deletes the plain file.
 * sealedBackupFile goes the other way: it takes the name apart, checks the file's first bytes and
 * fills in a list entry without any passphrase. The naming functions and that parser must
 * therefore change together.
 */
#include "backup_sealing.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <sys/stat.h>

#include "files.h"
#include "text.h"

namespace {

// "2026-12-15-143005" → "2026-12-15T14:30:05Z"; "" when it is not such a stamp.
std::string stampTime(std::string_view stamp) {
  // In the shape, 'd' stands for a digit and any other character for itself.
  static constexpr std::string_view shape = "dddd-dd-dd-dddddd";
  if (stamp.size() != shape.size()) return {};
  for (size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == 'd' ? !isDigit(stamp[i]) : stamp[i] != shape[i]) return {};
  std::string at = std::string(stamp.substr(0, 10)) + "T" + std::string(stamp.substr(11, 2)) + ":" +
                   std::string(stamp.substr(13, 2)) + ":" + std::string(stamp.substr(15, 2)) + "Z";
  // The shape alone lets digits such as month 13 through, so backupTakenAt has the last word.
  return backupTakenAt(at) ? at : std::string();
}

// Wider than sealsKind: an uploaded encrypted backup may carry the pre-update kind in its name,
// and it must be listed too.
bool knownKind(std::string_view kind) {
  return kind == manualBackupKind || kind == preUpdateBackupKind || kind == automaticBackupKind;
}

}  // namespace

bool sealsKind(std::string_view kind) { return kind == manualBackupKind || kind == automaticBackupKind; }

std::string sealedBackupName(const std::string& plainName, std::string_view kind) {
  std::string stem = plainName.ends_with(backupNameSuffix) ? plainName.substr(0, plainName.size() - backupNameSuffix.size())
                                                           : plainName;
  return stem + "." + std::string(kind) + std::string(sealedBackupSuffix);
}

std::string plainBackupName(const std::string& sealedName) {
  if (!sealedName.ends_with(sealedBackupSuffix)) return sealedName;
  std::string rest = sealedName.substr(0, sealedName.size() - sealedBackupSuffix.size());
  // The last dot separates the kind, which is dropped without checking that it is a known one.
  size_t dot = rest.rfind('.');
  if (dot == std::string::npos) return sealedName;
  return rest.substr(0, dot) + std::string(backupNameSuffix);
}

std::optional<backupFile> sealedBackupFile(const std::string& folder, const std::string& name) {
  // "vemra-backup-" stamp ["-" n] "." kind ".tar.enc"
  if (!name.starts_with(backupNamePrefix) || !name.ends_with(sealedBackupSuffix)) return std::nullopt;
  std::string_view rest(name);
  rest.remove_prefix(backupNamePrefix.size());
  rest.remove_suffix(sealedBackupSuffix.size());
  size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view kind = rest.substr(dot + 1), when = rest.substr(0, dot);
  if (!knownKind(kind)) return std::nullopt;
  std::string createdAt = stampTime(when.substr(0, std::min<size_t>(when.size(), 17)));
  if (createdAt.empty()) return std::nullopt;
  // substr(17) would throw on a shorter text, but an accepted stamp guarantees 17 characters. What
  // remains is the counter for backups of the same second: "-2" passes, "-" alone does not.
  if (std::string_view count = when.substr(17); !count.empty()) {
    if (count.size() < 2 || count[0] != '-' || count.find_first_not_of("0123456789", 1) != std::string_view::npos)
      return std::nullopt;
  }

  // The file is opened only once its name fits, and O_NOFOLLOW leaves out a symbolic link bearing
  // such a name.
  int fd = open(joinPath(folder, name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::array<char, 8> start{};
  ssize_t got = pread(fd, start.data(), start.size(), 0);
  struct stat sb {};
  // A file shorter than 8 bytes gives a short read and is not listed.
  bool described = got == static_cast<ssize_t>(start.size()) && fstat(fd, &sb) == 0;
  close(fd);
  if (!described || !looksEncrypted(std::string_view(start.data(), start.size()))) return std::nullopt;
  return backupFile{name, createdAt, static_cast<uint64_t>(sb.st_size), std::string(kind), true};
}

sealOutcome sealBackup(const std::string& folder, const std::string& plainName, std::string_view kind,
                       const backupKey& key) {
  std::string plainPath = joinPath(folder, plainName);
  std::string name = sealedBackupName(plainName, kind);
  sealOutcome out;
  // Every failure before the commit succeeds comes through here, so the plain file is deleted even
  // when nothing encrypted replaces it. Callers build the message first, so the unlink cannot
  // disturb the errno they report.
  auto fail = [&](std::string why) {
    unlink(plainPath.c_str());
    out.error = "cifratura del backup non riuscita: " + why;
    return out;
  };
  int in = open(plainPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail("impossibile leggere " + plainPath + ": " + fileFailureReason(errno));
  backupCryptResult sealed;
  commitResult committed;
  {
    // The inner block bounds the durable file's life: an early return destroys it, and its
    // temporary file goes with it unless committed.
    durableFile file(folder, name, 0600);
    if (file.fd() < 0) {
      close(in);
      return fail("impossibile creare il file cifrato in " + folder + ": " + fileFailureReason(file.error()));
    }
    sealed = encryptBackup(key, descriptorSource(in), descriptorSink(file.fd()));
    close(in);
    if (sealed.error == backupCryptError::readFailed)
      return fail("impossibile leggere " + plainPath + ": " + fileFailureReason(sealed.sysErrno));
    if (sealed.error == backupCryptError::writeFailed)
      return fail("impossibile scrivere il file cifrato: " + fileFailureReason(sealed.sysErrno));
    if (!sealed.ok()) return fail("la libreria di cifratura non è disponibile");
    // With existingFile::keep a backup already holding this name is not overwritten; the commit
    // reports nameTaken instead.
    committed = file.commit(name, existingFile::keep);
  }
  if (committed.end == commitResult::ending::nameTaken) return fail("il nome " + name + " è già in uso");
  if (!committed.ok()) return fail("impossibile salvare " + name + ": " + fileFailureReason(committed.err));
  // The plain file is deleted only after the commit has succeeded; one that is already gone is as
  // good as deleted.
  if (unlink(plainPath.c_str()) != 0 && errno != ENOENT) {
    // The encrypted file stands; the plain one must not.
    out.error = "il backup cifrato " + name + " è salvato, ma la sua copia in chiaro " + plainPath +
                " non si elimina: " + fileFailureReason(errno);
    return out;
  }
  // Syncing the folder makes the removal of the plain name last through a power cut. It is best
  // effort: a folder that cannot be opened does not turn the result into a failure.
  if (int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    fsync(dir);
    close(dir);
  }
  out.name = name;
  return out;
}
