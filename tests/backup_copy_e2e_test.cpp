// The second copy of the automatic backups, as the real installer makes it
// against the fake docker: the folder set through /api/schedule, each new
// backup of "vemra-installer --backup" copied there (encrypted while
// encryption is on) and the folder pruned; a destination that is missing,
// not a folder, read-only or full leaves the local backup, and the exit
// status, its line, the list and the schedule's last run say why.
#include <unistd.h>

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "backup_archive.h"
#include "files.h"
#include "test_support.h"

namespace {

using namespace testing_support;

constexpr const char* copyCheapKeys = "keyPasses=1,keyMemoryKiB=8";

installerProcess::options copyPageOptions() {
  installerProcess::options opts;
  opts.extraEnv["VEMRA_TEST_DOCKER_LIMITS"] = copyCheapKeys;
  return opts;
}

// An old automatic (or other) backup already in the destination.
void placeOldBackup(const std::string& dir, const std::string& name, std::time_t when, std::string_view kind) {
  backupDescription d;
  d.createdAt = when;
  d.installerVersion = "test";
  d.kind = std::string(kind);
  std::string dump(100, 'd');
  bool given = false;
  backupSource source = [&](char* buffer, size_t capacity) {
    if (given) return backupChunk{0, ""};
    given = true;
    size_t n = std::min(capacity, dump.size());
    std::copy_n(dump.data(), n, buffer);
    return backupChunk{n, ""};
  };
  backupResult r = writeBackup(dir, name, d, {{"database.dump", source}});
  ASSERT_TRUE(r.ok()) << r.reason;
}

class SecondCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(postJSON(page, "/api/install")->status, 202);
    ASSERT_EQ(endedRun(page).value("phase", ""), "done");
    ASSERT_EQ(makeDirs(destination), "");
  }
  void setSchedule(const nlohmann::json& body) {
    httpResult res = postJSON(page, "/api/schedule", body.dump());
    ASSERT_TRUE(res) << res.error();
    ASSERT_EQ(res->status, 200) << res->body;
  }
  // The headless backup, run through `wrapper` when one is given.
  std::unique_ptr<installerProcess> backUp(const std::vector<std::string>& wrapper = {}) {
    installerProcess::options opts;
    opts.arguments = {"--backup"};
    opts.home = page.home();
    opts.waitForStartLine = false;
    opts.wrapper = wrapper;
    opts.extraEnv["VEMRA_TEST_DOCKER_LIMITS"] = copyCheapKeys;
    return std::make_unique<installerProcess>(docker, opts);
  }
  std::string backups() const { return page.workDir() + "/backups"; }
  fakeDocker docker;
  installerProcess page{docker, copyPageOptions()};
  tempDir other;
  std::string destination = other / "disco esterno";
};

TEST_F(SecondCopy, EachNewBackupIsCopiedVerifiedAndTheFolderPruned) {
  // Days before: two automatic backups, a manual one and a file of the user's.
  std::time_t now = std::time(nullptr);
  placeOldBackup(destination, "vemra-backup-2020-01-01-030000.tar", now - 40 * 86400, "automatic");
  placeOldBackup(destination, "vemra-backup-2020-01-02-030000.tar", now - 39 * 86400, "automatic");
  placeOldBackup(destination, "vemra-backup-2020-01-03-030000.tar", now - 38 * 86400, "manual");
  writeFile(destination + "/appunti.txt", "non è un backup");
  setSchedule({{"copyTo", destination}, {"keep", {{"daily", 1}, {"weekly", 0}, {"monthly", 0}}}});
  EXPECT_EQ(answerDocument(page, "/api/schedule")["copyTo"], destination);

  auto run = backUp();
  ASSERT_EQ(run->wait(), 0) << run->standardError();
  EXPECT_EQ(run->standardError(), "");

  nlohmann::json list = answerDocument(page, "/api/backups");
  ASSERT_EQ(list["backups"].size(), 1u) << list.dump();
  const nlohmann::json& b = list["backups"][0];
  std::string name = b["name"];
  EXPECT_EQ(b["copied"], true) << b.dump();
  EXPECT_EQ(b["copyError"], "") << b.dump();
  EXPECT_TRUE(b["verified"].is_string()) << b.dump();
  EXPECT_EQ(readFile(destination + "/" + name), readFile(backups() + "/" + name));
  EXPECT_EQ(folderEntries(destination),
            (std::vector<std::string>{"appunti.txt", "vemra-backup-2020-01-03-030000.tar", name}));

  nlohmann::json last = answerDocument(page, "/api/schedule")["last"];
  EXPECT_EQ(last["copy"]["ok"], true) << last.dump();
  EXPECT_EQ(last["copy"]["folder"], destination);
  std::string log = last["log"];
  EXPECT_NE(log.find("Seconda copia scritta e verificata: " + destination + "/" + name), std::string::npos) << log;
  EXPECT_NE(log.find("Rimossa la copia " + destination + "/vemra-backup-2020-01-01-030000.tar"), std::string::npos)
      << log;
}

// With encryption on, the file copied is the encrypted one: no plain copy
// of the data reaches the other folder.
TEST_F(SecondCopy, TheEncryptedFileIsWhatIsCopied) {
  setSchedule({{"copyTo", destination}, {"encrypted", true}, {"passphrase", "cavallo batteria graffetta"}});
  auto run = backUp();
  ASSERT_EQ(run->wait(), 0) << run->standardError();
  nlohmann::json b = answerDocument(page, "/api/backups")["backups"][0];
  EXPECT_EQ(b["encrypted"], true) << b.dump();
  EXPECT_EQ(b["copied"], true) << b.dump();
  std::string name = b["name"];
  EXPECT_TRUE(name.ends_with(".automatic.tar.enc")) << name;
  EXPECT_EQ(folderEntries(destination), std::vector<std::string>{name});
  EXPECT_EQ(readFile(destination + "/" + name), readFile(backups() + "/" + name));
}

// Runs the installer in a mount namespace of its own with a tmpfs mounted
// on `dir` by `mountAndFill` (a shell line); the test's own view is not
// touched.
std::vector<std::string> copyMountWrapper(const std::string& shell) {
  return {"/usr/bin/unshare", "-m", "/bin/sh", "-c", shell + " || exit 97; exec \"$0\" \"$@\""};
}

std::string copyQuoted(const std::string& path) { return "'" + path + "'"; }

struct copyFault {
  const char* label;
  // Breaks the destination `dir` after the schedule took it; returns the
  // wrapper the headless backup runs under (empty for none).
  std::function<std::vector<std::string>(const std::string& dir)> arrange;
  std::string reasonStart;
  bool needsMounts;
};

TEST_F(SecondCopy, ABrokenDestinationLeavesTheLocalBackupAndSaysWhy) {
  bool canMount = geteuid() == 0 && system("/usr/bin/unshare -m /bin/sh -c 'mount -t tmpfs none /mnt' 2>/dev/null") == 0;
  const std::vector<copyFault> cases = {
      {"disconnected",
       [](const std::string& dir) {
         EXPECT_EQ(rmdir(dir.c_str()), 0);
         return std::vector<std::string>{};
       },
       "la cartella " + destination + " non c'è. Se è su un disco esterno", false},
      {"now a file",
       [](const std::string& dir) {
         EXPECT_EQ(rmdir(dir.c_str()), 0);
         writeFile(dir, "x");
         return std::vector<std::string>{};
       },
       destination + " non è una cartella", false},
      {"read-only",
       [](const std::string& dir) { return copyMountWrapper("mount -t tmpfs -o ro none " + copyQuoted(dir)); },
       "il disco della cartella " + destination + " è in sola lettura", true},
      {"full",
       [](const std::string& dir) {
         return copyMountWrapper("mount -t tmpfs -o size=64k none " + copyQuoted(dir) +
                                 " && head -c 65536 /dev/zero > " + copyQuoted(dir + "/pieno") + "; [ -f " +
                                 copyQuoted(dir + "/pieno") + " ]");
       },
       "nella cartella " + destination + " non c'è spazio per la copia: servono ", true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const copyFault& c = cases[i];
    SCOPED_TRACE(c.label);
    if (c.needsMounts && !canMount) {
      std::cerr << "[ SKIPPED case ] " << c.label << ": no mount namespaces here\n";
      continue;
    }
    // Each case begins with the folder there and set.
    if (i > 0) {
      unlink(destination.c_str());
      rmdir(destination.c_str());
      ASSERT_EQ(makeDirs(destination), "");
    }
    setSchedule({{"copyTo", destination}});
    std::vector<std::string> wrapper = c.arrange(destination);

    std::set<std::string> before;
    nlohmann::json listedBefore = answerDocument(page, "/api/backups");
    for (const nlohmann::json& b : listedBefore["backups"]) before.insert(b["name"]);
    auto run = backUp(wrapper);
    EXPECT_EQ(run->wait(), 5) << run->standardError();
    std::string said = run->standardError();
    EXPECT_EQ(lines(said).size(), 1u) << said;
    EXPECT_EQ(said.rfind("Backup automatico fatto (vemra-backup-", 0), 0u) << said;
    EXPECT_NE(said.find(") e tenuto su questo computer, ma la seconda copia non è riuscita: " + c.reasonStart),
              std::string::npos)
        << said;

    // The local backup is there, verified, and says why it has no copy.
    nlohmann::json list = answerDocument(page, "/api/backups");
    ASSERT_FALSE(list["backups"].empty()) << list.dump();
    const nlohmann::json& b = list["backups"][0];
    EXPECT_EQ(before.count(b["name"]), 0u) << list.dump();
    EXPECT_TRUE(b["verified"].is_string()) << b.dump();
    EXPECT_EQ(b["copied"], false) << b.dump();
    EXPECT_EQ(b["copyError"].get<std::string>().rfind(c.reasonStart, 0), 0u) << b.dump();
    EXPECT_TRUE(fileExists(backups() + "/" + b["name"].get<std::string>()));

    nlohmann::json schedule = answerDocument(page, "/api/schedule");
    nlohmann::json last = schedule["last"];
    EXPECT_EQ(last["ok"], true) << last.dump();
    EXPECT_EQ(last["name"], b["name"]);
    EXPECT_EQ(last["copy"]["ok"], false) << last.dump();
    EXPECT_EQ(last["copy"]["reason"], b["copyError"]);
    // The banner says it, and the notification said the run's line.
    ASSERT_EQ(schedule["alerts"].size(), 1u) << schedule["alerts"].dump();
    EXPECT_EQ(schedule["alerts"][0]["kind"], "copyFailed");
    EXPECT_NE(schedule["alerts"][0]["message"].get<std::string>().find(c.reasonStart), std::string::npos)
        << schedule["alerts"].dump();
    EXPECT_NE(run->desktopLog().find("--- notify-send\n"), std::string::npos) << run->desktopLog();
  }
}

struct copyFolderRefusal {
  const char* label;
  std::function<std::string(const std::string& work, const std::string& dir)> folder;
  std::string message;
};

// A new folder is checked when it is set: nothing is stored for one that
// cannot take the copies. One already set stays set while its disk is away.
TEST_F(SecondCopy, TheScheduleTakesOnlyAFolderThatCanHoldTheCopies) {
  const std::vector<copyFolderRefusal> cases = {
      {"missing", [](const std::string&, const std::string& dir) { return dir + "/assente"; }, "La cartella non c'è"},
      {"relative", [](const std::string&, const std::string&) { return std::string("backup"); }, ""},
      {"the backups folder", [](const std::string& work, const std::string&) { return work + "/backups"; },
       "È la cartella dei backup"},
  };
  ASSERT_EQ(makeDirs(page.workDir() + "/backups"), "");
  for (const copyFolderRefusal& c : cases) {
    SCOPED_TRACE(c.label);
    httpResult res = postJSON(page, "/api/schedule",
                              nlohmann::json{{"copyTo", c.folder(page.workDir(), other.path())}}.dump());
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 400) << res->body;
    EXPECT_NE(res->body.find("\"copyTo\""), std::string::npos) << res->body;
    EXPECT_NE(res->body.find(c.message), std::string::npos) << res->body;
    EXPECT_EQ(answerDocument(page, "/api/schedule")["copyTo"], "");
  }
  setSchedule({{"copyTo", destination}});
  ASSERT_EQ(rmdir(destination.c_str()), 0);
  setSchedule({{"time", "04:00"}});
  nlohmann::json doc = answerDocument(page, "/api/schedule");
  EXPECT_EQ(doc["copyTo"], destination);
  EXPECT_EQ(doc["time"], "04:00");
  setSchedule({{"copyTo", ""}});
  EXPECT_EQ(answerDocument(page, "/api/schedule")["copyTo"], "");
}

}  // namespace

namespace {

using namespace testing_support;

// A failed drill is the graver news: its status, with the copy's failure on
// the same line.
TEST_F(SecondCopy, AFailedDrillAndAFailedCopyAreSaidOnOneLine) {
  setSchedule({{"copyTo", destination}});
  ASSERT_EQ(rmdir(destination.c_str()), 0);
  docker.output("rowcount", std::string("public.items\0" "1\0", 15));
  auto run = backUp();
  EXPECT_EQ(run->wait(), 4) << run->standardError();
  std::string said = run->standardError();
  EXPECT_EQ(lines(said).size(), 1u) << said;
  EXPECT_NE(said.find("ma la prova di ripristino non è riuscita: "), std::string::npos) << said;
  EXPECT_NE(said.find("; e la seconda copia non è riuscita: la cartella " + destination + " non c'è."),
            std::string::npos)
      << said;
  nlohmann::json b = answerDocument(page, "/api/backups")["backups"][0];
  EXPECT_EQ(b["copied"], false) << b.dump();
  EXPECT_NE(b["drillError"], "") << b.dump();
}

}  // namespace
