#include "backup_upload.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <vector>

#include "backup_archive.h"
#include "backup_catalogue.h"
#include "backup_opening.h"
#include "backup_sealing.h"
#include "files.h"

namespace {

// The room that the uploads under way have reserved and not yet written,
// across the process.
std::mutex reservationsLock;
uint64_t reservedByUploads = 0;

// Each new name the catalogue gives is taken by a file that came meanwhile
// (another upload, a backup run): after this many the folder is too busy.
constexpr int nameTries = 100;

std::string refused(const std::string& why) { return why + nothingChangedText; }

}  // namespace

backupUpload::backupUpload(std::string dir) : folder(std::move(dir)) {}

backupUpload::~backupUpload() {
  release();
  // The durable file removes its temporary name unless it was kept.
}

void backupUpload::release() {
  std::lock_guard lock(reservationsLock);
  reservedByUploads -= std::min(reservedByUploads, reserved);
  reserved = 0;
}

uint64_t backupUpload::reserve(std::optional<uint64_t> declared, uint64_t room) {
  std::lock_guard lock(reservationsLock);
  uint64_t left = room > reservedByUploads ? room - reservedByUploads : 0;
  uint64_t wanted = declared.value_or(left);
  if (wanted > left) return left;
  reserved += wanted;
  reservedByUploads += wanted;
  return wanted;
}

bool backupUpload::take(std::string_view piece) {
  if (!failure.empty()) return false;
  if (!file) {
    if (std::string error = makeDirs(folder); !error.empty()) {
      failure = error;
      return false;
    }
    chmod(folder.c_str(), 0700);
    // A name the catalogue recognises as a backup being written, so one
    // left by a crash is cleared like the writer's own.
    file = std::make_unique<durableFile>(folder, "upload.tar", 0600);
    if (file->fd() < 0) {
      failure = "impossibile creare il file del backup in " + folder + ": " + fileFailureReason(file->error());
      return false;
    }
  }
  if (int err = file->write(piece); err != 0) {
    failure = "impossibile scrivere il backup ricevuto: " + fileFailureReason(err);
    return false;
  }
  std::lock_guard lock(reservationsLock);
  uint64_t written = std::min<uint64_t>(reserved, piece.size());
  reserved -= written;
  reservedByUploads -= std::min(reservedByUploads, written);
  return true;
}

backupUpload::outcome backupUpload::keep(bool complete, std::string_view passphrase) {
  outcome result = verifyAndKeep(complete, passphrase);
  if (!kept) file.reset();
  release();
  return result;
}

backupUpload::outcome backupUpload::verifyAndKeep(bool complete, std::string_view passphrase) {
  if (!failure.empty()) return {"", refused("Il backup non è stato salvato: " + failure + ".")};
  if (!complete) return {"", refused("Il file non è arrivato per intero.")};
  if (!file) return {"", refused("Nessun file ricevuto: scegli il file del backup.")};
  if (isEncryptedFile(file->temporaryPath())) {
    if (passphrase.empty()) return {"", refused(missingPassphraseText())};
    openedBackup opened = openBackup(file->temporaryPath(), passphrase, folder, restoreExpectation("caricato"));
    if (!opened.ok()) return {"", refused(opened.error().text)};
    // Listed by the time and kind its own manifest says.
    const backupManifest& inside = opened.manifest();
    std::time_t taken = backupTakenAt(inside.createdAt).value_or(std::time(nullptr));
    std::string kind = inside.kind == preUpdateBackupKind || inside.kind == automaticBackupKind
                           ? inside.kind
                           : std::string(manualBackupKind);
    return commitUnder([&] { return sealedBackupName(newBackupName(taken, readBackupCatalogue(folder)), kind); });
  }
  backupResult checked = verifyBackup(file->temporaryPath(), restoreExpectation("caricato"));
  if (!checked.ok()) return {"", refused("Il file non è un backup utilizzabile: " + checked.reason + ".")};
  return commitUnder([&] { return newBackupName(std::time(nullptr), readBackupCatalogue(folder)); });
}

backupUpload::outcome backupUpload::commitUnder(const std::function<std::string()>& nextName) {
  for (int tries = 0; tries < nameTries; ++tries) {
    std::string name = nextName();
    commitResult done = file->commit(name, existingFile::keep);
    if (done.ok()) {
      kept = true;
      return {name, ""};
    }
    if (done.end != commitResult::ending::nameTaken)
      return {"", refused("Il backup non è stato salvato: " + fileFailureReason(done.err) + ".")};
  }
  return {"", refused("Il backup non è stato salvato: la cartella dei backup cambia di continuo.")};
}
