/*
 * Opens encrypted backups at two depths. checkPassphrase stops at the first decrypted bytes and
 * writes nothing, while openBackup decrypts the whole file into a temporary one, verifies it as a
 * plain backup and hands it over inside an openedBackup. That object owns the temporary file, so
 * its path holds only as long as the object does. Failures become Italian text, and an empty text
 * means success.
 */
#include "backup_opening.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "backup_encryption.h"
#include "files.h"

namespace {

// path() returns a reference, so the empty answer must be an object that outlives the call.
const std::string noPath;

// What a failed decryption gives the page.
openRefusal cryptFailure(const backupCryptResult& r) {
  switch (r.error) {
    case backupCryptError::none:
      return {};
    case backupCryptError::wrongPassphrase:
      // The one case that sets the passphrase flag, which tells a mistyped passphrase apart from
      // trouble with the file.
      return {true,
              "Passphrase errata: non apre questo backup. Scrivila com'era quando è stata attivata la cifratura."};
    case backupCryptError::truncated:
      return {false, "Il backup cifrato è incompleto: il file finisce prima del previsto."};
    case backupCryptError::damaged:
      return {false, "Il backup cifrato è danneggiato: il suo contenuto non corrisponde a quello scritto."};
    case backupCryptError::notEncrypted:
      return {false, "Il file non è un backup cifrato."};
    case backupCryptError::newerFormat:
      return {false, "Il backup cifrato è stato creato da una versione più recente dell'installer: aggiorna "
                     "l'installer per ripristinarlo."};
    case backupCryptError::keyDerivation:
      return {false, "Memoria insufficiente per ricavare la chiave dalla passphrase: chiudi altri programmi e riprova."};
    case backupCryptError::readFailed:
      return {false, "Impossibile leggere il backup cifrato: " + fileFailureReason(r.sysErrno) + "."};
    case backupCryptError::writeFailed:
      return {false, "Impossibile scrivere il backup decifrato: " + fileFailureReason(r.sysErrno) + "."};
  }
  return {false, "Il backup cifrato non si apre."};
}

int openForReading(const std::string& path) { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }

}  // namespace

bool isEncryptedFile(const std::string& path) {
  int fd = openForReading(path);
  if (fd < 0) return false;
  std::array<char, 8> start{};
  ssize_t got = pread(fd, start.data(), start.size(), 0);
  close(fd);
  // A file shorter than 8 bytes gives a short read and counts as not encrypted, as does one that
  // cannot be opened or read.
  return got == static_cast<ssize_t>(start.size()) && looksEncrypted(std::string_view(start.data(), start.size()));
}

std::string missingPassphraseText() {
  return "Passphrase errata o mancante: questo backup è cifrato, e per ripristinarlo serve la passphrase scelta "
         "quando è stata attivata la cifratura.";
}

openRefusal checkPassphrase(const std::string& path, std::string_view passphrase) {
  int fd = openForReading(path);
  if (fd < 0) return {false, "Impossibile leggere il backup cifrato: " + fileFailureReason(errno) + "."};
  // The first bytes out mean the header held and the passphrase opened it:
  // nothing more is needed.
  bool reached = false;
  // Returning false from the sink makes decryptBackup give up after the first chunk, with errno
  // set as byteSink requires.
  backupCryptResult r = decryptBackup(passphrase, descriptorSource(fd), [&reached](const unsigned char*, size_t) {
    reached = true;
    errno = ECANCELED;
    return false;
  });
  close(fd);
  // The deliberate stop comes back as a failed result, so reached is tested first. r.ok() covers a
  // backup with no content, which decrypts to the end without calling the sink.
  if (reached || r.ok()) return {};
  return cryptFailure(r);
}

openedBackup::openedBackup() = default;
// The destructor and moves are defaulted here because the header only forward-declares
// durableFile, and unique_ptr needs the complete type to delete it.
openedBackup::~openedBackup() = default;
openedBackup::openedBackup(openedBackup&&) noexcept = default;
openedBackup& openedBackup::operator=(openedBackup&&) noexcept = default;

// Without a file (never opened, refused or moved from) the path is empty.
const std::string& openedBackup::path() const { return file ? file->temporaryPath() : noPath; }

openedBackup openBackup(const std::string& path, std::string_view passphrase, const std::string& folder,
                        const backupExpectation& expected) {
  openedBackup opened;
  int in = openForReading(path);
  if (in < 0) {
    opened.failure = {false, "Impossibile leggere il backup cifrato: " + fileFailureReason(errno) + "."};
    return opened;
  }
  // The durable file is never committed: its temporary name goes with it,
  // and one left by a crash is cleared as a backup's temporary is.
  opened.file = std::make_unique<durableFile>(folder, "decrypted.tar", 0600);
  if (opened.file->fd() < 0) {
    close(in);
    // The reason comes from the durable file, not from errno, which close may have changed; it
    // must be read before the reset below destroys the file.
    opened.failure = {false, "Impossibile creare il file per il backup decifrato in " + folder + ": " +
                                 fileFailureReason(opened.file->error()) + "."};
    opened.file.reset();
    return opened;
  }
  backupCryptResult r = decryptBackup(passphrase, descriptorSource(in), descriptorSink(opened.file->fd()));
  close(in);
  // Chunks go out as they are checked, so a file damaged halfway has already left plain data in
  // the temporary file; dropping it here keeps a partial backup from being used.
  if (!r.ok()) {
    opened.failure = cryptFailure(r);
    opened.file.reset();
    return opened;
  }
  // Decryption proves only that the bytes are those once encrypted; whether they form a backup
  // matching expected is checked separately.
  backupResult checked = verifyBackup(opened.file->temporaryPath(), expected);
  if (!checked.ok()) {
    opened.failure = {false, "Il backup cifrato si apre, ma il backup che contiene non è utilizzabile: " +
                                 checked.reason + "."};
    opened.file.reset();
    return opened;
  }
  // failure still has its empty text here, which is what makes ok() true.
  opened.found = checked.manifest;
  return opened;
}
