// The backups folder: listing real backup files by their manifests alone,
// naming new ones, the retention rule, and what a crash leaves behind.
#include "backup_catalogue.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "backup_archive.h"
#include "files.h"
#include "test_support.h"

void PrintTo(const backupFile& b, std::ostream* os) {
  *os << b.name << " " << b.createdAt << " " << b.bytes << " " << b.kind;
}

namespace {

using testing_support::fileExists;
using testing_support::readFile;
using testing_support::tempDir;
using testing_support::writeFile;

constexpr std::time_t dec15at143005 = 1797345005;  // 2026-12-15T14:30:05Z

backupSource bytesOf(std::string bytes) {
  return [bytes = std::move(bytes), done = false](char* buffer, size_t capacity) mutable {
    if (done) return backupChunk{0, ""};
    done = true;
    size_t n = std::min(capacity, bytes.size());
    std::copy_n(bytes.data(), n, buffer);
    return backupChunk{n, ""};
  };
}

class BackupCatalogue : public ::testing::Test {
 protected:
  // A real backup file named `name`, taken at `when`.
  void write(const std::string& name, std::time_t when, std::string_view kind, size_t dumpBytes = 100) {
    backupDescription d;
    d.createdAt = when;
    d.installerVersion = "test";
    d.kind = std::string(kind);
    backupResult r = writeBackup(folder, name, d, {{"database.dump", bytesOf(std::string(dumpBytes, 'd'))}});
    ASSERT_TRUE(r.ok()) << r.reason;
  }

  std::vector<std::string> names(const backupCatalogue& c) const {
    std::vector<std::string> out;
    for (const backupFile& b : c.backups) out.push_back(b.name);
    return out;
  }

  tempDir work;
  std::string folder = backupsFolder(work.path());
};

TEST_F(BackupCatalogue, TheFolderIsBackupsInTheWorkFolder) {
  EXPECT_EQ(backupsFolder("/home/ada/.config/vemra"), "/home/ada/.config/vemra/backups");
}

// Backups newest first with their manifest's date and kind and the file's
// size; what is not a backup this installer can read is set apart, and
// what is not a plain visible file is not looked at.
TEST_F(BackupCatalogue, ListsTheBackupsNewestFirstAndSetsOtherFilesApart) {
  write("vemra-backup-2026-12-15-143005.tar", dec15at143005, manualBackupKind, 5000);
  write("vemra-backup-2026-12-16-090000.tar", dec15at143005 + 66235, preUpdateBackupKind);
  // Copied in from elsewhere under a name of the user's: its manifest dates it.
  write("from-the-old-laptop.tar", dec15at143005 - 86400, manualBackupKind);
  write("a-kind-we-do-not-know.tar", dec15at143005, "nightly");
  std::string good = readFile(folder + "/vemra-backup-2026-12-15-143005.tar");
  writeFile(folder + "/cut-in-the-manifest.tar", good.substr(0, 2000), 0600);
  // Cut after the manifest: listed (only a restore's verification reads
  // the whole file, and refuses it then).
  writeFile(folder + "/cut-after-the-manifest.tar", good.substr(0, 512 + 65536), 0600);
  writeFile(folder + "/notes.txt", "my notes\n");
  writeFile(folder + "/.vemra-backup-2026-12-17-000000.tar.tmp-Ab12Cd", good.substr(0, 70000));
  writeFile(folder + "/.DS_Store", "");
  mkdir((folder + "/a-folder.tar").c_str(), 0700);
  symlink((folder + "/vemra-backup-2026-12-15-143005.tar").c_str(), (folder + "/link.tar").c_str());

  backupCatalogue c = readBackupCatalogue(folder);
  EXPECT_EQ(c.folder, folder);
  EXPECT_EQ(c.error, "");
  const std::vector<backupFile> expected = {
      {"vemra-backup-2026-12-16-090000.tar", "2026-12-16T08:54:00Z", c.backups.at(0).bytes, "preUpdate"},
      {"vemra-backup-2026-12-15-143005.tar", "2026-12-15T14:30:05Z", good.size(), "manual"},
      {"cut-after-the-manifest.tar", "2026-12-15T14:30:05Z", 512 + 65536, "manual"},
      {"from-the-old-laptop.tar", "2026-12-14T14:30:05Z", c.backups.at(3).bytes, "manual"},
  };
  EXPECT_EQ(c.backups, expected);
  for (const backupFile& b : c.backups)
    EXPECT_EQ(b.bytes, std::filesystem::file_size(folder + "/" + b.name)) << b.name;
  EXPECT_EQ(c.others, (std::vector<std::string>{"a-kind-we-do-not-know.tar", "cut-in-the-manifest.tar", "notes.txt"}));
  ASSERT_NE(newestBackup(c), nullptr);
  EXPECT_EQ(newestBackup(c)->name, "vemra-backup-2026-12-16-090000.tar");
}

// An encrypted backup is listed from its name and first bytes alone: its
// time, its kind, its size, marked encrypted. A name of another shape, or
// a file that is not encrypted under such a name, is set apart. A new name
// is never the plain name an encrypted backup was written under.
TEST_F(BackupCatalogue, ListsEncryptedBackupsByTheirNames) {
  std::string sealed = "VEMRAENC" + std::string(300, 'x');
  struct entry {
    std::string name, bytes;
    bool listed;
  };
  const std::vector<entry> entries = {
      {"vemra-backup-2026-12-15-143005.automatic.tar.enc", sealed, true},
      {"vemra-backup-2026-12-15-143005-2.manual.tar.enc", sealed + "y", true},
      {"vemra-backup-2026-12-16-090000.preUpdate.tar.enc", sealed, true},
      {"vemra-backup-2026-12-15-143006.nightly.tar.enc", sealed, false},
      {"vemra-backup-2026-13-15-143005.manual.tar.enc", sealed, false},
      {"vemra-backup-2026-12-15-143005-x.manual.tar.enc", sealed, false},
      {"vemra-backup-2026-12-15-1430.manual.tar.enc", sealed, false},
      {"vemra-backup-2026-12-15-143007.manual.tar.enc", "not encrypted at all", false},
      {"renamed-by-hand.tar.enc", sealed, false},
  };
  std::filesystem::create_directories(folder);
  for (const entry& e : entries) writeFile(folder + "/" + e.name, e.bytes, 0600);
  backupCatalogue c = readBackupCatalogue(folder);
  const std::vector<backupFile> expected = {
      {"vemra-backup-2026-12-16-090000.preUpdate.tar.enc", "2026-12-16T09:00:00Z", sealed.size(), "preUpdate", true},
      {"vemra-backup-2026-12-15-143005-2.manual.tar.enc", "2026-12-15T14:30:05Z", sealed.size() + 1, "manual", true},
      {"vemra-backup-2026-12-15-143005.automatic.tar.enc", "2026-12-15T14:30:05Z", sealed.size(), "automatic", true},
  };
  EXPECT_EQ(c.backups, expected);
  for (const entry& e : entries)
    EXPECT_EQ(std::count(c.others.begin(), c.others.end(), e.name), e.listed ? 0 : 1) << e.name;
  EXPECT_EQ(newBackupName(dec15at143005, c), "vemra-backup-2026-12-15-143005-3.tar");
}

TEST_F(BackupCatalogue, NoFolderYetHoldsNoBackups) {
  backupCatalogue c = readBackupCatalogue(folder);
  EXPECT_EQ(c.error, "");
  EXPECT_TRUE(c.backups.empty());
  EXPECT_TRUE(c.others.empty());
  EXPECT_EQ(newestBackup(c), nullptr);

  writeFile(folder, "a file where the folder should be");
  backupCatalogue blocked = readBackupCatalogue(folder);
  EXPECT_NE(blocked.error.find("impossibile leggere la cartella dei backup " + folder), std::string::npos)
      << blocked.error;
}

TEST_F(BackupCatalogue, NamesSortByTimeAndNeverRepeat) {
  backupCatalogue empty;
  struct nameCase {
    std::time_t when;
    const char* name;
  };
  for (const nameCase& c : std::vector<nameCase>{
           {dec15at143005, "vemra-backup-2026-12-15-143005.tar"},
           {0, "vemra-backup-1970-01-01-000000.tar"},
           {1798761599, "vemra-backup-2026-12-31-235959.tar"},
       })
    EXPECT_EQ(newBackupName(c.when, empty), c.name);

  // Taken by a backup or by any other file.
  backupCatalogue taken;
  taken.backups = {{"vemra-backup-2026-12-15-143005.tar", "2026-12-15T14:30:05Z", 1, "manual"}};
  taken.others = {"vemra-backup-2026-12-15-143005-2.tar"};
  EXPECT_EQ(newBackupName(dec15at143005, taken), "vemra-backup-2026-12-15-143005-3.tar");
}

// Eleven backups in one second, each named once the ones before it are on
// disk: listed in the order they were taken, the last first.
TEST_F(BackupCatalogue, BackupsOfTheSameSecondListInTheOrderTheyWereTaken) {
  std::vector<std::string> taken;
  for (int i = 0; i < 11; ++i) {
    std::string name = newBackupName(dec15at143005, readBackupCatalogue(folder));
    write(name, dec15at143005, manualBackupKind);
    taken.insert(taken.begin(), name);
  }
  EXPECT_EQ(taken.back(), "vemra-backup-2026-12-15-143005.tar");
  EXPECT_EQ(taken.front(), "vemra-backup-2026-12-15-143005-11.tar");
  EXPECT_EQ(names(readBackupCatalogue(folder)), taken);
}

// Of the backups taken before updates the newest three stay; manual ones
// stay whatever their age.
TEST_F(BackupCatalogue, RetentionKeepsTheLastThreeBeforeUpdatesAndEveryManualOne) {
  struct retentionCase {
    const char* label;
    std::string kinds;  // newest first: m manual, p before an update
    std::vector<std::string> removed;
  };
  const std::vector<retentionCase> cases = {
      {"none", "", {}},
      {"three", "ppp", {}},
      {"four", "pppp", {"b3"}},
      {"six", "pppppp", {"b3", "b4", "b5"}},
      {"manual ones in between", "pmpmmpmp", {"b7"}},
      {"only manual", "mmmmmm", {}},
      {"old manual ones stay", "ppppmm", {"b3"}},
  };
  for (const retentionCase& c : cases) {
    backupCatalogue catalogue;
    for (size_t i = 0; i < c.kinds.size(); ++i)
      catalogue.backups.push_back({"b" + std::to_string(i), "", 1, c.kinds[i] == 'm' ? "manual" : "preUpdate"});
    catalogue.others = {"notes.txt"};
    EXPECT_EQ(backupsToRemove(catalogue), c.removed) << c.label;
  }
}

// Automatic backups go as their policy says (counted by backup_retention,
// whose own tests cover the rules), beside the rule for pre-update ones;
// manual ones stay, and so does an automatic one whose time cannot be read.
TEST_F(BackupCatalogue, AutomaticBackupsGoAsTheirPolicySays) {
  setenv("TZ", "UTC", 1);
  tzset();
  backupCatalogue catalogue;
  catalogue.backups = {
      {"a0", "2026-12-16T03:00:05Z", 1, "automatic"}, {"m0", "2026-12-15T20:00:00Z", 1, "manual"},
      {"a1", "2026-12-15T03:00:04Z", 1, "automatic"}, {"a2", "2026-12-14T03:00:09Z", 1, "automatic"},
      {"a3", "2026-12-14T02:00:00Z", 1, "automatic"}, {"ax", "not a time", 1, "automatic"},
      {"a4", "2026-12-13T03:00:00Z", 1, "automatic"},
  };
  // Per day, the newest of that day, for as many days as the policy says.
  EXPECT_EQ(backupsToRemove(catalogue, retentionPolicy{2, 0, 0}), (std::vector<std::string>{"a2", "a3", "a4"}));
  EXPECT_EQ(backupsToRemove(catalogue, retentionPolicy{4, 0, 0}), (std::vector<std::string>{"a3"}));
  // With pre-update backups beyond their count, both rules apply.
  for (int i = 0; i < 4; ++i) catalogue.backups.push_back({"p" + std::to_string(i), "", 1, "preUpdate"});
  EXPECT_EQ(backupsToRemove(catalogue, retentionPolicy{4, 0, 0}), (std::vector<std::string>{"p3", "a3"}));
}

TEST(BackupTakenAt, ReadsOnlyTheManifestsOwnShape) {
  EXPECT_EQ(backupTakenAt("2025-12-15T14:30:05Z"), std::optional<std::time_t>(1765809005));
  EXPECT_EQ(backupTakenAt("1970-01-01T00:00:00Z"), std::optional<std::time_t>(0));
  for (const char* bad : {"", "2026-12-15 14:30:05Z", "2026-12-15T14:30:05", "2026-13-15T14:30:05Z",
                          "2026-12-15T24:30:05Z", "2026-12-00T14:30:05Z", "2026-12-15T14:30:05+01:00",
                          "２026-12-15T14:30:05Z"})
    EXPECT_EQ(backupTakenAt(bad), std::nullopt) << bad;
}

TEST_F(BackupCatalogue, RemovesABackupByItsNameOnly) {
  write("vemra-backup-2026-12-15-143005.tar", dec15at143005, preUpdateBackupKind);
  writeFile(work.path() + "/.env", "secret");
  EXPECT_EQ(removeBackup(folder, "vemra-backup-2026-12-15-143005.tar"), "");
  EXPECT_FALSE(fileExists(folder + "/vemra-backup-2026-12-15-143005.tar"));
  EXPECT_EQ(removeBackup(folder, "vemra-backup-2026-12-15-143005.tar"), "") << "already gone";
  for (const char* bad : {"../.env", ".env", "", "..", "a/b"})
    EXPECT_NE(removeBackup(folder, bad), "") << bad;
  EXPECT_TRUE(fileExists(work.path() + "/.env"));
}

// A writer killed mid-backup leaves its temporary file: not listed, and
// removed afterwards with nothing else.
TEST_F(BackupCatalogue, RemovesWhatAWriterKilledMidwayLeft) {
  write("vemra-backup-2026-12-15-143005.tar", dec15at143005, manualBackupKind);
  writeFile(folder + "/notes.txt", "keep me\n");
  writeFile(folder + "/.hidden", "keep me too\n");

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    backupDescription d;
    d.createdAt = dec15at143005 + 60;
    d.kind = "manual";
    // The dump never ends: the writer is killed while it waits.
    writeBackup(folder, "vemra-backup-2026-12-15-143105.tar", d,
                {{"database.dump", [](char* buffer, size_t) {
                    pause();
                    buffer[0] = 0;
                    return backupChunk{1, ""};
                  }}});
    _exit(0);
  }
  auto temporaries = [&] {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(folder))
      if (isBackupTemporaryName(e.path().filename().string())) found.push_back(e.path().filename().string());
    return found;
  };
  bool started = testing_support::eventually([&] { return !temporaries().empty(); });
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(started);

  backupCatalogue c = readBackupCatalogue(folder);
  EXPECT_EQ(names(c), std::vector<std::string>{"vemra-backup-2026-12-15-143005.tar"});
  EXPECT_EQ(c.others, std::vector<std::string>{"notes.txt"});

  // Just written: it may still be some writer's file, so it stays.
  removeStaleBackupTemporaries(folder, std::time(nullptr));
  EXPECT_FALSE(temporaries().empty());
  removeStaleBackupTemporaries(folder, std::time(nullptr) + staleTemporaryAge + 1);
  EXPECT_TRUE(temporaries().empty());
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(folder)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".hidden", "notes.txt", "vemra-backup-2026-12-15-143005.tar"}));
  removeStaleBackupTemporaries(work.path() + "/no-such-folder", std::time(nullptr));

  // Written long ago but still held by its writer (a restore reading its
  // decrypted copy): it stays until the writer lets it go.
  auto held = std::make_unique<durableFile>(folder, "decrypted.tar", 0600);
  ASSERT_GE(held->fd(), 0);
  ASSERT_EQ(held->write("bytes"), 0);
  removeStaleBackupTemporaries(folder, std::time(nullptr) + staleTemporaryAge + 1);
  EXPECT_TRUE(fileExists(held->temporaryPath()));
  held.reset();
  EXPECT_TRUE(temporaries().empty());
}

}  // namespace
