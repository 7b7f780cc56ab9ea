#include "backup_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "backup_archive.h"
#include "backup_catalogue.h"
#include "files.h"

backupUpload::backupUpload(std::string dir) : folder(std::move(dir)) {}

backupUpload::~backupUpload() {
  if (!kept) discard();
}

void backupUpload::discard() {
  if (fd >= 0) close(fd);
  fd = -1;
  if (!temporary.empty()) unlink(temporary.c_str());
  temporary.clear();
}

bool backupUpload::take(std::string_view piece) {
  if (!failure.empty()) return false;
  if (fd < 0) {
    if (std::string error = makeDirs(folder); !error.empty()) {
      failure = error;
      return false;
    }
    chmod(folder.c_str(), 0700);
    // A name the catalogue recognises as a backup being written, so one
    // left by a crash is cleared like the writer's own.
    std::string pattern = joinPath(folder, ".upload.tar.tmp-XXXXXX");
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd = mkstemp(name.data());
    if (fd < 0) {
      failure = "impossibile creare il file del backup in " + folder + ": " + fileFailureReason(errno);
      return false;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fchmod(fd, 0600);
    temporary = name.data();
  }
  while (!piece.empty()) {
    ssize_t n = write(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure = "impossibile scrivere il backup ricevuto: " + fileFailureReason(errno);
      return false;
    }
    piece.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

backupUpload::outcome backupUpload::keep(bool complete) {
  outcome result = verifyAndKeep(complete);
  if (!kept) discard();
  return result;
}

backupUpload::outcome backupUpload::verifyAndKeep(bool complete) {
  if (!failure.empty()) return {"", "Il backup non è stato salvato: " + failure + ". Nulla è stato cambiato.\n"};
  if (!complete) return {"", "Il file non è arrivato per intero. Nulla è stato cambiato.\n"};
  if (fd < 0) return {"", "Nessun file ricevuto: scegli il file del backup. Nulla è stato cambiato.\n"};
  if (fsync(fd) != 0) return {"", "Il backup non è stato salvato: " + fileFailureReason(errno) + ". Nulla è stato cambiato.\n"};
  close(fd);
  fd = -1;
  backupResult checked = verifyBackup(temporary);
  if (!checked.ok())
    return {"", "Il file non è un backup utilizzabile: " + checked.reason + ". Nulla è stato cambiato.\n"};
  std::string name = newBackupName(std::time(nullptr), readBackupCatalogue(folder));
  std::string path = joinPath(folder, name);
  // link() never replaces a file of that name, whatever came in meanwhile.
  if (link(temporary.c_str(), path.c_str()) != 0)
    return {"", "Il backup non è stato salvato: " + fileFailureReason(errno) + ". Nulla è stato cambiato.\n"};
  unlink(temporary.c_str());
  kept = true;
  if (int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return {name, ""};
}
