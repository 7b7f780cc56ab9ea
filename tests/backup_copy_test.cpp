// The second copy of a backup, on real files and folders: copied whole and
// verified, or refused for a destination that is missing, not a folder,
// read-only or full, with nothing left behind there and the local backup
// untouched; the copies' record; and pruning in the destination.
#include "backup_copy.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "backup_archive.h"
#include "backup_catalogue.h"
#include "files.h"
#include "test_support.h"

namespace {

using testing_support::fileExists;
using testing_support::fileMode;
using testing_support::folderEntries;
using testing_support::randomBytes;
using testing_support::readFile;
using testing_support::tempDir;
using testing_support::writeFile;

constexpr std::time_t copyDay = 86400;
constexpr std::time_t dec15noon = 1797336000;  // 2026-12-15T12:00:00Z

// All of `bytes`, in pieces of at most the reader's buffer.
backupSource copySourceOf(std::string bytes) {
  return [bytes = std::move(bytes), at = size_t(0)](char* buffer, size_t capacity) mutable {
    size_t n = std::min(capacity, bytes.size() - at);
    std::copy_n(bytes.data() + at, n, buffer);
    at += n;
    return backupChunk{n, ""};
  };
}

// A real backup file `name` of `kind` in `dir`, taken at `when`.
void writeCopyBackup(const std::string& dir, const std::string& name, std::time_t when, std::string_view kind,
                     size_t dumpBytes = 1000) {
  ASSERT_EQ(makeDirs(dir), "");
  backupDescription d;
  d.createdAt = when;
  d.installerVersion = "test";
  d.kind = std::string(kind);
  backupResult r = writeBackup(dir, name, d, {{"database.dump", copySourceOf(randomBytes(dumpBytes, 7))}});
  ASSERT_TRUE(r.ok()) << r.reason;
}

// Moves this test's process into a mount namespace of its own (once) and
// mounts a tmpfs with `options` on `at`, so that a real read-only or full
// disk can be made without touching the machine's. CTest runs each test in
// a process of its own. Empty when it worked, else why not.
std::string mountCopyTmpfs(const std::string& at, const std::string& options) {
  static std::string entered = [] {
    if (geteuid() != 0) return std::string("needs root for a mount namespace");
    if (unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("mounts cannot be made private: ") + std::strerror(errno);
    return std::string();
  }();
  if (!entered.empty()) return entered;
  if (mount("none", at.c_str(), "tmpfs", 0, options.c_str()) != 0)
    return "cannot mount a tmpfs: " + std::string(std::strerror(errno));
  return {};
}

class BackupCopy : public ::testing::Test {
 protected:
  void SetUp() override { writeCopyBackup(local, name, dec15noon, automaticBackupKind, 3 << 20); }
  tempDir work;
  std::string local = work / "backups";
  std::string name = "vemra-backup-2026-12-15-120000.tar";
};

TEST_F(BackupCopy, CopiesTheFileWholeAndVerifiedUnderItsName) {
  std::string destination = work / "disco";
  ASSERT_EQ(makeDirs(destination), "");
  // What an earlier copy cut short left goes; another program's temporary stays.
  writeFile(destination + "/.vemra-backup-2026-12-14-120000.tar.tmp-Ab12Cd", "mezzo backup");
  writeFile(destination + "/.appunti.txt.tmp-Ab12Cd", "di un altro programma");
  copyResult r = copyBackupFile(local, name, destination);
  ASSERT_TRUE(r.ok()) << r.reason;
  EXPECT_GT(readFile(local + "/" + name).size(), size_t(3) << 20);
  EXPECT_EQ(readFile(destination + "/" + name), readFile(local + "/" + name));
  EXPECT_EQ(fileMode(destination + "/" + name), 0600);
  // No temporary is left, and the copy lists as the backup it is.
  EXPECT_EQ(folderEntries(destination), (std::vector<std::string>{".appunti.txt.tmp-Ab12Cd", name}));
  backupCatalogue there = readBackupCatalogue(destination);
  ASSERT_EQ(there.backups.size(), 1u);
  EXPECT_EQ(there.backups[0].kind, automaticBackupKind);
}

struct badDestination {
  const char* label;
  // Makes the destination under `dir` and returns its path; sets `skip`
  // when this system cannot make it.
  std::function<std::string(const std::string& dir, std::string& skip)> make;
  copyFailure failure;
  std::string reasonStart;
};

TEST_F(BackupCopy, ABadDestinationIsRefusedWithItsCauseAndNothingLeft) {
  const std::vector<badDestination> cases = {
      {"missing", [](const std::string& dir, std::string&) { return dir + "/non-collegato"; }, copyFailure::missing,
       "la cartella "},
      {"a file",
       [](const std::string& dir, std::string&) {
         writeFile(dir + "/file", "x");
         return dir + "/file";
       },
       copyFailure::notAFolder, ""},
      {"under a file",
       [](const std::string& dir, std::string&) {
         writeFile(dir + "/file", "x");
         return dir + "/file/backups";
       },
       copyFailure::notAFolder, ""},
      {"read-only disk",
       [](const std::string& dir, std::string& skip) {
         EXPECT_EQ(makeDirs(dir + "/ro"), "");
         skip = mountCopyTmpfs(dir + "/ro", "ro,size=16m");
         return dir + "/ro";
       },
       copyFailure::notWritable, "il disco della cartella "},
      {"full disk",
       [](const std::string& dir, std::string& skip) {
         EXPECT_EQ(makeDirs(dir + "/small"), "");
         skip = mountCopyTmpfs(dir + "/small", "size=4m");
         // 1 MiB stays free, less than the 3 MiB backup.
         if (skip.empty()) writeFile(dir + "/small/riempimento", std::string(3 << 20, 'z'));
         return dir + "/small";
       },
       copyFailure::full, "nella cartella "},
      {"no file left to make on the disk",
       [](const std::string& dir, std::string& skip) {
         EXPECT_EQ(makeDirs(dir + "/inodes"), "");
         skip = mountCopyTmpfs(dir + "/inodes", "nr_inodes=2,size=16m");
         if (skip.empty()) writeFile(dir + "/inodes/pieno", "");
         return dir + "/inodes";
       },
       copyFailure::full, "il disco della cartella "},
  };
  std::string before = readFile(local + "/" + name);
  for (const badDestination& c : cases) {
    SCOPED_TRACE(c.label);
    tempDir dir;
    std::string skip;
    std::string destination = c.make(dir.path(), skip);
    if (!skip.empty()) {
      std::cerr << "[ SKIPPED case ] " << c.label << ": " << skip << "\n";
      continue;
    }
    std::vector<std::string> there = folderEntries(destination);
    copyResult r = copyBackupFile(local, name, destination);
    EXPECT_EQ(r.failure, c.failure) << r.reason;
    EXPECT_EQ(r.reason.rfind(c.reasonStart, 0), 0u) << r.reason;
    EXPECT_NE(r.reason.find(destination), std::string::npos) << r.reason;
    EXPECT_EQ(folderEntries(destination), there);
    EXPECT_EQ(readFile(local + "/" + name), before);
    if (c.reasonStart == "nella cartella ") {
      EXPECT_NE(r.reason.find("servono 3,"), std::string::npos) << r.reason;
    }
    umount2(destination.c_str(), MNT_DETACH);
  }
}

TEST_F(BackupCopy, ACopyIsRecordedWithItsBackupAndDroppedWithIt) {
  writeCopyBackup(local, "vemra-backup-2026-12-14-120000.tar", dec15noon - copyDay, automaticBackupKind);
  backupCopy made{"2026-12-15T12:00:09Z", "/media/disco", {}};
  backupCopy refused{"2026-12-14T12:00:09Z", "/media/disco", {copyFailure::missing, "la cartella /media/disco non c'è"}};
  ASSERT_EQ(recordCopy(local, name, made), "");
  ASSERT_EQ(recordCopy(local, "vemra-backup-2026-12-14-120000.tar", refused), "");
  EXPECT_EQ(fileMode(local + "/.copies.json"), 0600);
  std::map<std::string, backupCopy> copies = readCopyRecords(local);
  EXPECT_EQ(copies[name], made);
  EXPECT_EQ(copies["vemra-backup-2026-12-14-120000.tar"], refused);

  backupCatalogue listed = readBackupCatalogue(local);
  ASSERT_EQ(listed.backups.size(), 2u);
  EXPECT_EQ(listed.backups[0].copy, made);
  EXPECT_EQ(listed.backups[1].copy, refused);

  // The entry of a backup that has gone is dropped at the next write.
  ASSERT_EQ(removeBackup(local, "vemra-backup-2026-12-14-120000.tar"), "");
  ASSERT_EQ(recordCopy(local, name, made), "");
  EXPECT_EQ(readCopyRecords(local).size(), 1u);
}

TEST(BackupCopyRecord, AnUnreadableRecordHoldsNoCopies) {
  tempDir dir;
  for (const char* text : {"", "not json", R"({"copies":[]})", R"({"copies":{"a":{"at":1}}})",
                           R"({"copies":{"a":{"at":"x","folder":"/f","outcome":"lost","reason":""}}})"}) {
    writeFile(dir / ".copies.json", text);
    EXPECT_TRUE(readCopyRecords(dir.path()).empty()) << text;
  }
}

// Pruning the destination counts its automatic backups as the local folder
// counts them; manual and pre-update backups, and other files, stay; the
// newest verified backup stays whatever its age.
TEST(BackupCopyPruning, KeepsWhatTheRuleKeepsAndNeverOthers) {
  tempDir dir;
  std::string there = dir.path();
  auto stamp = [](int day) { return "vemra-backup-2026-12-" + std::to_string(day) + "-120000.tar"; };
  for (int day = 10; day <= 15; ++day)
    writeCopyBackup(there, stamp(day), dec15noon - (15 - day) * copyDay, automaticBackupKind);
  writeCopyBackup(there, "vemra-backup-2026-11-01-120000.tar", dec15noon - 44 * copyDay, manualBackupKind);
  writeCopyBackup(there, "vemra-backup-2026-11-02-120000.tar", dec15noon - 43 * copyDay, preUpdateBackupKind);
  writeFile(there + "/appunti.txt", "non è un backup");
  std::map<std::string, backupDrill> drills = {
      {stamp(11), {"2026-12-11T12:05:00Z", drillOutcome::passed, ""}},
      {stamp(14), {"2026-12-14T12:05:00Z", drillOutcome::failed, "conteggi diversi"}},
      {stamp(15), {"2026-12-15T12:05:00Z", drillOutcome::failed, "conteggi diversi"}},
  };
  prunedCopies pruned = pruneCopies(there, {2, 0, 0}, drills);
  EXPECT_TRUE(pruned.errors.empty());
  std::sort(pruned.removed.begin(), pruned.removed.end());
  EXPECT_EQ(pruned.removed, (std::vector<std::string>{stamp(10), stamp(12), stamp(13)}));
  EXPECT_EQ(folderEntries(there),
            (std::vector<std::string>{"appunti.txt", "vemra-backup-2026-11-01-120000.tar",
                                      "vemra-backup-2026-11-02-120000.tar", stamp(11), stamp(14), stamp(15)}));
}

struct folderCase {
  const char* label;
  std::function<std::string(const std::string& dir, const std::string& backups, std::string& skip)> make;
  std::string problemStart;  // "" when the folder is fit
};

TEST(BackupCopyFolder, IsAWritableFolderOtherThanTheBackupsOwn) {
  const std::vector<folderCase> cases = {
      {"a fit folder",
       [](const std::string& dir, const std::string&, std::string&) {
         EXPECT_EQ(makeDirs(dir + "/nas"), "");
         return dir + "/nas";
       },
       ""},
      {"missing", [](const std::string& dir, const std::string&, std::string&) { return dir + "/assente"; },
       "La cartella non c'è"},
      {"a file",
       [](const std::string& dir, const std::string&, std::string&) {
         writeFile(dir + "/file", "x");
         return dir + "/file";
       },
       "Non è una cartella"},
      {"the backups folder", [](const std::string&, const std::string& backups, std::string&) { return backups; },
       "È la cartella dei backup"},
      {"the backups folder through a link",
       [](const std::string& dir, const std::string& backups, std::string&) {
         EXPECT_EQ(symlink(backups.c_str(), (dir + "/link").c_str()), 0);
         return dir + "/link/";
       },
       "È la cartella dei backup"},
      {"a read-only disk",
       [](const std::string& dir, const std::string&, std::string& skip) {
         EXPECT_EQ(makeDirs(dir + "/ro"), "");
         skip = mountCopyTmpfs(dir + "/ro", "ro,size=1m");
         return dir + "/ro";
       },
       "Il disco di questa cartella è in sola lettura"},
  };
  for (const folderCase& c : cases) {
    SCOPED_TRACE(c.label);
    tempDir dir;
    std::string backups = dir / "work/backups";
    ASSERT_EQ(makeDirs(backups), "");
    std::string skip;
    std::string folder = c.make(dir.path(), backups, skip);
    if (!skip.empty()) {
      std::cerr << "[ SKIPPED case ] " << c.label << ": " << skip << "\n";
      continue;
    }
    std::vector<std::string> before = folderEntries(folder);
    std::string problem = copyFolderProblem(folder, backups);
    if (c.problemStart.empty()) EXPECT_EQ(problem, "");
    else EXPECT_EQ(problem.rfind(c.problemStart, 0), 0u) << problem;
    EXPECT_EQ(folderEntries(folder), before);  // the check leaves nothing
    umount2(folder.c_str(), MNT_DETACH);
  }
}

}  // namespace
