/*
 * Turns a backups folder into a sorted list and bases the other decisions on that list. The folder
 * is read once into a catalogue: entries are classified, ordered newest first, then joined by file
 * name with the drill and copy records. Naming a new backup, finding the newest and choosing what
 * to prune work on that snapshot and touch no files, so they are as current as the last read.
 * Deletion is separate: one function removes a named backup, two others clear temporaries that no
 * writer holds.
 */
#include "backup_catalogue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "backup_archive.h"
#include "backup_sealing.h"
#include "files.h"

namespace {

// A missing folder gives an empty list and leaves `error` alone; other opendir failures set it.
// The list is raw, with "." and ".." in it and in no set order, so callers filter and sort.
std::vector<std::string> folderEntries(const std::string& folder, std::string& error) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  if (!d) {
    if (errno != ENOENT) error = "impossibile leggere la cartella dei backup " + folder + ": " + fileFailureReason(errno);
    return names;
  }
  while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
  closedir(d);
  return names;
}

// Newest first. Names made in the same second differ by their suffix,
// which makes them longer ("…-143005.tar", "…-143005-2.tar", "…-143005-10.tar"):
// the longer, the later. An encrypted backup counts by the name it was
// written under.
bool newerFirst(const backupFile& a, const backupFile& b) {
  if (a.createdAt != b.createdAt) return a.createdAt > b.createdAt;
  std::string first = a.encrypted ? plainBackupName(a.name) : a.name;
  std::string second = b.encrypted ? plainBackupName(b.name) : b.name;
  if (first.size() != second.size()) return first.size() > second.size();
  // A plain backup and its encrypted form can share one plain name; comparing the real names then
  // keeps the order strict, as std::sort requires.
  return first != second ? first > second : a.name > b.name;
}

}  // namespace

std::string backupsFolder(const std::string& workDir) { return joinPath(workDir, "backups"); }

backupCatalogue readBackupCatalogue(const std::string& folder) {
  backupCatalogue catalogue;
  catalogue.folder = folder;
  std::vector<std::string> names = folderEntries(folder, catalogue.error);
  // readdir promises no order; sorting here gives `others` a stable one, while `backups` is sorted
  // again below.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // Hidden files are ours in the making (temporaries) or not ours at all.
    if (name.starts_with('.')) continue;
    std::string path = joinPath(folder, name);
    struct stat sb;
    // lstat does not follow links, so a symbolic link is skipped even when it points to a regular
    // file, as is a file that vanished since the listing.
    if (lstat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
    if (std::optional<backupFile> sealed = sealedBackupFile(folder, name)) {
      catalogue.backups.push_back(*sealed);
      continue;
    }
    backupResult read = readBackupManifest(path);
    const std::string& kind = read.manifest.kind;
    // An unknown kind goes to `others`, which keeps it out of pruning while newBackupName still
    // counts its name as taken.
    if (!read.ok() || (kind != manualBackupKind && kind != preUpdateBackupKind && kind != automaticBackupKind)) {
      catalogue.others.push_back(name);
      continue;
    }
    catalogue.backups.push_back({name, read.manifest.createdAt, static_cast<uint64_t>(sb.st_size), kind});
  }
  // newestBackup takes the front and backupsToRemove counts from it, so both depend on this order.
  std::sort(catalogue.backups.begin(), catalogue.backups.end(), newerFirst);
  std::map<std::string, backupDrill> drills = readDrillRecords(folder);
  for (backupFile& b : catalogue.backups)
    if (auto found = drills.find(b.name); found != drills.end()) b.drill = found->second;
  std::map<std::string, backupCopy> copies = readCopyRecords(folder);
  for (backupFile& b : catalogue.backups)
    if (auto found = copies.find(b.name); found != copies.end()) b.copy = found->second;
  return catalogue;
}

std::string newBackupName(std::time_t when, const backupCatalogue& catalogue) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &utc);
  std::set<std::string> taken(catalogue.others.begin(), catalogue.others.end());
  // An encrypted backup holds the name it was written under too.
  for (const backupFile& b : catalogue.backups) taken.insert(b.encrypted ? plainBackupName(b.name) : b.name);
  std::string base = std::string(backupNamePrefix) + stamp;
  std::string name = base + std::string(backupNameSuffix);
  // If the base name and its "-2" form are both taken, n reaches 3 and the name ends in "-3.tar".
  // The check covers the catalogue's snapshot, not the disk.
  for (int n = 2; taken.count(name); ++n) name = base + "-" + std::to_string(n) + std::string(backupNameSuffix);
  return name;
}

std::vector<std::string> backupsToRemove(const backupCatalogue& catalogue, const retentionPolicy& automatic) {
  std::vector<std::string> remove;
  // Counts pre-update backups from the newest: with five of them the first three raise this to 3
  // and the last two are returned for removal.
  size_t kept = 0;
  std::vector<const backupFile*> scheduled;
  std::vector<retainedBackup> seen;
  for (const backupFile& b : catalogue.backups) {
    if (b.kind == automaticBackupKind) {
      // One whose time cannot be read is kept: nothing says it is old.
      if (std::optional<std::time_t> at = backupTakenAt(b.createdAt)) {
        // `scheduled` and `seen` grow together, so index i means the same backup in both and in
        // the verdicts read below.
        scheduled.push_back(&b);
        seen.push_back({*at, true, b.drill && b.drill->outcome == drillOutcome::passed});
      }
      continue;
    }
    if (b.kind != preUpdateBackupKind) continue;
    if (kept < preUpdateBackupsKept) ++kept;
    else remove.push_back(b.name);
  }
  std::vector<retentionReason> why = retainedBackups(seen, automatic);
  for (size_t i = 0; i < scheduled.size(); ++i)
    if (why[i] == retentionReason::pruned) remove.push_back(scheduled[i]->name);
  return remove;
}

std::optional<std::time_t> backupTakenAt(std::string_view createdAt) {
  // Exactly "YYYY-MM-DDTHH:MM:SSZ".
  static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
  if (createdAt.size() != shape.size()) return std::nullopt;
  // After this check the digit positions hold plain ASCII digits, so the conversion below needs no
  // error path.
  for (size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == 'd' ? (createdAt[i] < '0' || createdAt[i] > '9') : createdAt[i] != shape[i]) return std::nullopt;
  auto number = [&](size_t at, size_t digits) {
    int n = 0;
    for (size_t i = at; i < at + digits; ++i) n = n * 10 + (createdAt[i] - '0');
    return n;
  };
  std::tm utc{};
  // tm counts years from 1900 and months from 0: "2026-12" becomes 126 and 11.
  utc.tm_year = number(0, 4) - 1900;
  utc.tm_mon = number(5, 2) - 1;
  utc.tm_mday = number(8, 2);
  utc.tm_hour = number(11, 2);
  utc.tm_min = number(14, 2);
  utc.tm_sec = number(17, 2);
  // timegm would roll hour 24 over into the next day instead of refusing it. Second 60 is let
  // through for leap seconds.
  if (utc.tm_mon > 11 || utc.tm_mday < 1 || utc.tm_mday > 31 || utc.tm_hour > 23 || utc.tm_min > 59 || utc.tm_sec > 60)
    return std::nullopt;
  return timegm(&utc);
}

const backupFile* newestBackup(const backupCatalogue& catalogue) {
  // The pointer refers into the catalogue and lasts no longer than its vector stays unchanged.
  return catalogue.backups.empty() ? nullptr : &catalogue.backups.front();
}

std::string removeBackup(const std::string& folder, const std::string& name) {
  // Refusing a leading dot also protects the hidden records kept beside the backups, such as the
  // one for copies.
  if (!isSafeMemberName(name) || name.starts_with('.')) return "nome del backup non ammesso: " + name;
  std::string path = joinPath(folder, name);
  // A backup already gone counts as removed.
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    return "impossibile eliminare il backup " + path + ": " + fileFailureReason(errno);
  return {};
}

void removeStaleBackupTemporaries(const std::string& folder, std::time_t now) {
  std::string ignored;
  for (const std::string& name : folderEntries(folder, ignored)) {
    if (!isBackupTemporaryName(name)) continue;
    std::string path = joinPath(folder, name);
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // With `now` at 10000 the limit is 9100: a file written at 9101 stays, one written at 9100
    // goes on to the lock test.
    if (info.st_mtime > now - staleTemporaryAge) continue;  // still being written
    // One its writer still holds is in use, however long ago it was
    // written (a restore's decrypted copy, read while the restore runs).
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // Without a descriptor the lock cannot be tested, so the file stays.
    if (fd < 0) continue;
    // LOCK_NB makes this fail at once when a writer holds the lock. The unlink happens while our
    // own lock is held, and close releases it.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) unlink(path.c_str());
    close(fd);
  }
}

void removeAbandonedBackupTemporaries(const std::string& folder) {
  removeAbandonedTemporaries(folder, isBackupTemporaryName);
}
