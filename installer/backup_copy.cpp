/*
 * Copies one backup to a second folder, proves the copy by reading it back, and keeps a record of
 * the outcome beside the local backups. keepSecondCopy drives the sequence: copy, record, then
 * prune the destination, and it stops before pruning if either earlier step fails. Errors on the
 * destination side pass through one errno table that yields both a failure code and advice for the
 * user, while trouble with the local file is reported as unreadable. Pruning reuses the catalogue
 * and its retention rules on the destination folder, but takes drill results from the local one.
 */
#include "backup_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup_archive.h"
#include "backup_catalogue.h"
#include "files.h"
#include "sha256.h"
#include "stack_data.h"
#include "state.h"
#include "text.h"

namespace {

// The copy and the read-back both work in pieces of 1 MiB, so memory use does not grow with the
// backup.
constexpr size_t copyChunkBytes = 1 << 20;

// Read in both directions: recordCopy writes these words and readCopyRecords looks them up.
// Changing a word makes existing entries that use it unreadable, and they are then skipped.
constexpr std::pair<copyFailure, std::string_view> copyFailureNames[] = {
    {copyFailure::none, "copied"},           {copyFailure::missing, "missing"},
    {copyFailure::notAFolder, "notAFolder"}, {copyFailure::notWritable, "notWritable"},
    {copyFailure::full, "full"},             {copyFailure::unreadable, "unreadable"},
    {copyFailure::mismatch, "mismatch"},     {copyFailure::failed, "failed"},
};

// Returns false for an unknown word and leaves `failure` as it was.
bool copyFailureNamed(std::string_view word, copyFailure& failure) {
  for (const auto& [f, name] : copyFailureNames)
    if (name == word) {
      failure = f;
      return true;
    }
  return false;
}

// The failure an errno of the destination stands for, and its words.
copyResult destinationFailure(int err, const std::string& destination) {
  switch (err) {
    case ENOENT:
      return {copyFailure::missing,
              "la cartella " + destination + " non c'è. Se è su un disco esterno o in una cartella di rete, "
              "collega il disco o la rete e controlla che la cartella si apra; altrimenti scegline un'altra "
              "in «Backup automatici»"};
    case ENOTDIR:
      return {copyFailure::notAFolder,
              destination + " non è una cartella (una parte del percorso è un file). Scegli una cartella "
              "in «Backup automatici»"};
    case EROFS:
      return {copyFailure::notWritable,
              "il disco della cartella " + destination + " è in sola lettura. Se è un disco esterno, controlla "
              "che non sia protetto da scrittura e che il sistema lo apra anche in scrittura"};
    case EACCES:
    case EPERM:
      return {copyFailure::notWritable,
              "non si può scrivere nella cartella " + destination + " (permesso negato). Controlla i permessi "
              "della cartella, o scegline un'altra in «Backup automatici»"};
    case ENOSPC:
    // A used-up quota is treated like a full disk, since freeing space or changing folder helps in
    // both cases; the errno's own text in the message tells them apart.
    case EDQUOT:
      return {copyFailure::full,
              "il disco della cartella " + destination + " è pieno (" + fileFailureReason(err) +
              "). Libera spazio su quel disco, o scegli una cartella su un disco più capiente"};
    default:
      return {copyFailure::failed,
              "la copia nella cartella " + destination + " non è riuscita: " + fileFailureReason(err) +
              ". Controlla il disco o la rete di quella cartella"};
  }
}

// The SHA-256 of the file `path` read from its start, or "" with `err` set.
std::string fileDigest(const std::string& path, int& err) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return {};
  }
  sha256 hash;
  std::vector<char> buffer(copyChunkBytes);
  for (;;) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may change errno.
      err = errno;
      close(fd);
      return {};
    }
    if (n == 0) break;
    hash.update(buffer.data(), static_cast<size_t>(n));
  }
  close(fd);
  // An empty file still has a non-empty SHA-256, so callers can take "" to mean failure.
  return hash.hexDigest();
}

// The folder's canonical path, or "" when it cannot be resolved.
std::string canonicalFolder(const std::string& path) {
  char resolved[PATH_MAX];
  // realpath resolves symbolic links and ".." parts, so two spellings of one folder compare equal.
  return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

}  // namespace

std::string_view copyFailureName(copyFailure failure) {
  for (const auto& [f, name] : copyFailureNames)
    if (f == failure) return name;
  return "failed";
}

std::map<std::string, backupCopy> readCopyRecords(const std::string& folder) {
  std::map<std::string, backupCopy> copies;
  // The `false` turns off exceptions: malformed text gives a discarded value, which fails the
  // is_object test below and ends in an empty map.
  nlohmann::json doc =
      nlohmann::json::parse(readSmallFile(joinPath(folder, std::string(copyRecordName))), nullptr, false);
  if (!doc.is_object() || !doc.contains("copies") || !doc["copies"].is_object()) return copies;
  for (const auto& [name, entry] : doc["copies"].items()) {
    if (!entry.is_object()) continue;
    // A missing field becomes null and fails the is_string test, which skips that entry and keeps
    // the others. `reason` defaults to "" instead, so an entry without one is still accepted.
    const nlohmann::json& at = entry.value("at", nlohmann::json());
    const nlohmann::json& where = entry.value("folder", nlohmann::json());
    const nlohmann::json& outcome = entry.value("outcome", nlohmann::json());
    const nlohmann::json& reason = entry.value("reason", nlohmann::json(""));
    if (!at.is_string() || !where.is_string() || !outcome.is_string() || !reason.is_string()) continue;
    backupCopy copy;
    if (!copyFailureNamed(outcome.get<std::string>(), copy.outcome.failure)) continue;
    copy.at = at.get<std::string>();
    copy.folder = where.get<std::string>();
    copy.outcome.reason = reason.get<std::string>();
    copies[name] = copy;
  }
  return copies;
}

std::string recordCopy(const std::string& folder, const std::string& name, const backupCopy& copy) {
  // The record is rewritten whole, so the earlier entries are loaded first and `name` replaces its
  // own previous attempt.
  std::map<std::string, backupCopy> copies = readCopyRecords(folder);
  copies[name] = copy;
  nlohmann::json entries = nlohmann::json::object();
  for (const auto& [backup, c] : copies) {
    struct stat sb;
    // The backup being recorded is exempt from this test, so a failed attempt is noted even when
    // its file cannot be found.
    if (backup != name && stat(joinPath(folder, backup).c_str(), &sb) != 0) continue;  // the backup has gone
    entries[backup] = {{"at", c.at},
                       {"folder", c.folder},
                       {"outcome", copyFailureName(c.outcome.failure)},
                       {"reason", c.outcome.reason}};
  }
  nlohmann::json doc = {{"copies", std::move(entries)}};
  // Paths and reasons may hold bytes that are not UTF-8, on which dump would throw by default; the
  // replace handler substitutes them so the outcome can still be saved.
  return writeFileAtomically(folder, std::string(copyRecordName),
                             doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", 0600);
}

copyResult copyBackupFile(const std::string& folder, const std::string& name, const std::string& destination) {
  struct stat where {};
  if (stat(destination.c_str(), &where) != 0) return destinationFailure(errno, destination);
  // Passing ENOTDIR gives a plain file the same failure and advice as a path that runs through
  // one.
  if (!S_ISDIR(where.st_mode)) return destinationFailure(ENOTDIR, destination);

  std::string sourcePath = joinPath(folder, name);
  // O_NOFOLLOW makes the open fail if the backup's name is a symbolic link; the catalogue does not
  // list links either.
  int source = open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat sb {};
  if (source < 0 || fstat(source, &sb) != 0) {
    // Either call may have failed, and errno must be read before close can change it.
    int err = errno;
    if (source >= 0) close(source);
    return {copyFailure::unreadable, "il backup " + sourcePath + " non si legge: " + fileFailureReason(err)};
  }
  // For read errors after the open succeeded: it closes the descriptor, so the caller must return
  // at once.
  auto unreadable = [&](int err) {
    close(source);
    return copyResult{copyFailure::unreadable, "il backup " + sourcePath + " non si legge: " + fileFailureReason(err)};
  };

  // A disk that cannot hold the copy is told before anything is written.
  struct statvfs room {};
  // If the free space cannot be learned the copy goes ahead, and a disk that fills up is then
  // caught by the write errors.
  if (statvfs(destination.c_str(), &room) == 0) {
    // f_bavail is the space open to ordinary users, counted in f_frsize units: 1000 blocks of 4096
    // bytes give 4096000, so a backup of 5000000 bytes is refused.
    uint64_t available = static_cast<uint64_t>(room.f_bavail) * room.f_frsize;
    if (available < static_cast<uint64_t>(sb.st_size)) {
      close(source);
      return {copyFailure::full, "nella cartella " + destination + " non c'è spazio per la copia: servono " +
                                     humanBytes(static_cast<uint64_t>(sb.st_size)) + ", liberi " +
                                     humanBytes(available) + ". Libera spazio su quel disco, o scegli una cartella "
                                     "su un disco più capiente"};
    }
  }

  // Temporaries of an earlier copy that was cut short (the computer turned
  // off mid-way) go first: only ours, in a folder other programs use too.
  removeAbandonedTemporaries(destination, [](std::string_view file) {
    // The backup prefix is looked for from the second character, past the one that a temporary's
    // name has in front. Temporaries that lack it are left alone.
    return isBackupTemporaryName(file) && file.substr(1).starts_with(backupNamePrefix);
  });
  // The data goes to a temporary name; the backup's own name appears with the commit at the end,
  // so a copy cut short is not mistaken for a finished one.
  durableFile out(destination, name, 0600);
  if (out.fd() < 0) {
    close(source);
    return destinationFailure(out.error(), destination);
  }
  // Hashes the same buffers that are written, so the source is read once and the digest describes
  // the bytes sent to the destination.
  sha256 local;
  std::vector<char> buffer(copyChunkBytes);
  for (;;) {
    ssize_t n = read(source, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // errno is evaluated as the argument, before the lambda closes the source.
    if (n < 0) return unreadable(errno);
    if (n == 0) break;
    local.update(buffer.data(), static_cast<size_t>(n));
    if (int err = out.write(std::string_view(buffer.data(), static_cast<size_t>(n))); err != 0) {
      close(source);
      return destinationFailure(err, destination);
    }
  }
  close(source);
  std::string localDigest = local.hexDigest();

  // Read back what the disk holds, not what this computer still caches.
  if (fsync(out.fd()) != 0) return destinationFailure(errno, destination);
  // Dropping cached pages works on pages already written out, which is why the fsync comes first.
  // The call is advice to the kernel, so its result is not checked.
  posix_fadvise(out.fd(), 0, 0, POSIX_FADV_DONTNEED);
  int err = 0;
  // Opens the temporary by path with a fresh descriptor, so reading starts at byte 0 whatever the
  // position of the writing one.
  std::string copied = fileDigest(out.temporaryPath(), err);
  if (copied.empty()) return destinationFailure(err, destination);
  if (copied != localDigest)
    return {copyFailure::mismatch, "la copia scritta nella cartella " + destination +
                                       " non è uguale al backup (SHA-256 diverso) ed è stata scartata: il disco di "
                                       "quella cartella o il suo collegamento potrebbe essere difettoso. Controlla "
                                       "il disco, o scegli un'altra cartella"};

  // The failures above return before this point, so an earlier copy with this name is replaced
  // only by one whose digest matched.
  commitResult done = out.commit(name, existingFile::replace);
  if (!done.ok()) return destinationFailure(done.err, destination);
  return {};
}

std::string copyFolderProblem(const std::string& destination, const std::string& backups) {
  struct stat where {};
  // Folds both checks into one errno-style value: stat's error, ENOTDIR for something that is not
  // a folder, or 0.
  int err = stat(destination.c_str(), &where) != 0 ? errno : S_ISDIR(where.st_mode) ? 0 : ENOTDIR;
  if (err != 0) {
    if (err == ENOENT) return "La cartella non c'è: collega il disco o la cartella di rete, oppure scegline un'altra.";
    if (err == ENOTDIR) return "Non è una cartella: scegli una cartella.";
    return "La cartella non si apre: " + fileFailureReason(err) + ".";
  }
  std::string folder = canonicalFolder(destination);
  // Canonical paths catch the backups folder reached through a link or another spelling; accepting
  // it would let pruning delete the local backups themselves. The empty test keeps two unresolved
  // paths from counting as equal.
  if (!folder.empty() && folder == canonicalFolder(backups))
    return "È la cartella dei backup di questo computer: la seconda copia va in un'altra cartella, meglio su un altro "
           "disco.";
  // A file made and removed again: only writing tells a read-only disk.
  durableFile probe(destination, "vemra-copy-check", 0600);
  // The probe is never committed, so its name does not appear in the folder as a finished file.
  if (probe.fd() < 0) {
    if (probe.error() == EROFS) return "Il disco di questa cartella è in sola lettura: scegline un'altra.";
    return "Non si può scrivere nella cartella: " + fileFailureReason(probe.error()) + ".";
  }
  return {};
}

prunedCopies pruneCopies(const std::string& destination, const retentionPolicy& keep,
                         const std::map<std::string, backupDrill>& drills) {
  prunedCopies pruned;
  backupCatalogue found = readBackupCatalogue(destination);
  // Only the automatic backups take part: whatever else is there stays.
  backupCatalogue automatic;
  automatic.folder = destination;
  for (backupFile b : found.backups) {
    // Manual backups would survive backupsToRemove anyway, but pre-update ones beyond the newest
    // three would be returned, so they must be left out here. Filtering keeps the newest-first
    // order the rules rely on.
    if (b.kind != automaticBackupKind) continue;
    auto drill = drills.find(b.name);
    // The local drill result replaces whatever the destination's own records said, and a backup
    // with no local drill counts as unverified. Copies keep the backup's file name, so the lookup
    // matches.
    b.drill = drill != drills.end() ? std::optional<backupDrill>(drill->second) : std::nullopt;
    automatic.backups.push_back(std::move(b));
  }
  for (const std::string& name : backupsToRemove(automatic, keep)) {
    // A removal that fails is noted and the loop goes on, so one stubborn file does not hold up
    // the rest.
    if (std::string failed = removeBackup(destination, name); !failed.empty())
      pruned.errors.push_back(failed);
    else
      pruned.removed.push_back(name);
  }
  return pruned;
}

backupCopy keepSecondCopy(state& st, const std::string& workDir, const std::string& name,
                          const std::string& destination, const retentionPolicy& keep) {
  std::string folder = backupsFolder(workDir);
  st.appendLog("Seconda copia in " + destination + "...");
  // `at` starts empty and is filled once the copy returns, because it records when the attempt
  // ended and a large copy can take long.
  backupCopy copy{"", destination, copyBackupFile(folder, name, destination)};
  copy.at = utcTimeText(std::time(nullptr));
  if (copy.outcome.ok())
    st.appendLog("Seconda copia scritta e verificata: " + joinPath(destination, name) + ".");
  else
    st.appendLog("Seconda copia non riuscita: " + copy.outcome.reason + ".");
  if (std::string kept = recordCopy(folder, name, copy); !kept.empty()) {
    st.appendLog("attenzione: l'esito della seconda copia non è stato salvato: " + kept);
    // An attempt that had already failed keeps its own reason, which tells the user more than the
    // unsaved record would.
    if (copy.outcome.ok()) copy.outcome = {copyFailure::failed, "esito non salvato: " + kept};
  }
  // Without a good, recorded new copy nothing is pruned, so repeated failures do not eat into the
  // older copies.
  if (!copy.outcome.ok()) return copy;
  // The drill records are read from the local backups folder, so that a backup verified there also
  // counts as verified among the copies.
  prunedCopies pruned = pruneCopies(destination, keep, readDrillRecords(folder));
  for (const std::string& removed : pruned.removed)
    st.appendLog("Rimossa la copia " + joinPath(destination, removed) +
                 ": la regola di conservazione dei backup automatici non la tiene più.");
  // Pruning errors are logged but do not change the outcome: the new copy is already in place and
  // recorded.
  for (const std::string& failed : pruned.errors) st.appendLog("attenzione: " + failed);
  return copy;
}
