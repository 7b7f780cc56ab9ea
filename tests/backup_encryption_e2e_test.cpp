// Encrypted backups through the real installer on a loopback port, with the
// fake docker answering for the engine: the schedule makes, keeps and
// removes the key; manual and automatic backups are sealed to it and listed
// as encrypted; retention prunes them as it prunes plain ones; restores from
// the list and from an upload take the passphrase, and a wrong one, a
// missing one or a damaged file change nothing. The key's Argon2id cost is
// lowered through the tests' limits, except where the shipped cost is what
// is checked.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup_archive.h"
#include "test_support.h"

namespace {

using namespace testing_support;

constexpr const char* cheapKeys = "keyPasses=1,keyMemoryKiB=8";
const std::string passphrase = "cavallo batteria graffetta è ✓";

// `text` as the page sends it in a header: encodeURIComponent.
std::string uriComponent(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

// Every file under `dir`, recursively.
void filesUnder(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat sb;
    if (lstat(path.c_str(), &sb) != 0) continue;
    if (S_ISDIR(sb.st_mode)) filesUnder(path, out);
    else if (S_ISREG(sb.st_mode)) out.push_back(path);
  }
  closedir(d);
}

std::string scheduleBody(const std::string& more) { return "{" + more + "}"; }

installerProcess::options cheapKeyOptions() {
  installerProcess::options opts;
  opts.extraEnv["VEMRA_TEST_DOCKER_LIMITS"] = cheapKeys;
  return opts;
}

// An installed stack whose installer makes keys cheaply.
class Encryption : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(installStack(installer));
  }
  std::string backups() const { return installer.workDir() + "/backups"; }
  std::string keyFile() const { return installer.workDir() + "/backup-key.json"; }
  void turnOn() {
    httpResult on = postJSON(installer, "/api/schedule",
                             nlohmann::json{{"encrypted", true}, {"passphrase", passphrase}}.dump());
    ASSERT_TRUE(on) << on.error();
    ASSERT_EQ(on->status, 200) << on->body;
  }
  // A manual backup through the route; the list's entry for it.
  nlohmann::json backUp() {
    EXPECT_EQ(postJSON(installer, "/api/backup", "{}")->status, 202);
    nlohmann::json end = endedRun(installer);
    EXPECT_EQ(end.value("phase", ""), "done") << end.dump();
    nlohmann::json list = answerDocument(installer, "/api/backups");
    return list["backups"].empty() ? nlohmann::json() : list["backups"][0];
  }
  httpResult restore(const std::string& name, const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json body = {{"name", name}, {"confirm", true}};
    body.update(extra);
    return postJSON(installer, "/api/restore", body.dump());
  }
  httpResult upload(const std::string& bytes, const std::optional<std::string>& typed) {
    httpHeaders headers;
    if (typed) headers.push_back({"X-Passphrase", uriComponent(*typed)});
    return installer.client()->post("/api/restore/upload", bytes, "application/octet-stream", headers);
  }
  bool restoreRan() const {
    for (const std::string& a : docker.callArgs())
      if (a.find("pg_restore --single-transaction") != std::string::npos) return true;
    return false;
  }

  fakeDocker docker;
  installerProcess installer{docker, cheapKeyOptions()};
};

TEST_F(Encryption, TheScheduleMakesKeepsAndRemovesTheKeyAndStoresNoPassphrase) {
  struct refusal {
    std::string body;
    std::vector<std::string> fields;
  };
  for (const refusal& r : {
           refusal{scheduleBody(R"("encrypted":true)"), {"passphrase"}},
           refusal{scheduleBody(R"("encrypted":true,"passphrase":"")"), {"passphrase"}},
           refusal{scheduleBody(R"("encrypted":true,"passphrase":"corta")"), {"passphrase"}},
           refusal{scheduleBody(R"("encrypted":true,"passphrase":42)"), {"passphrase"}},
           refusal{scheduleBody(R"("enabled":"yes","encrypted":true,"passphrase":"corta")"), {"enabled", "passphrase"}},
       }) {
    httpResult res = postJSON(installer, "/api/schedule", r.body);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 400) << r.body << ": " << res->body;
    nlohmann::json doc = nlohmann::json::parse(res->body, nullptr, false);
    std::vector<std::string> fields;
    for (const auto& e : doc["errors"]) fields.push_back(e.value("field", ""));
    EXPECT_EQ(fields, r.fields) << res->body;
    EXPECT_FALSE(fileExists(keyFile())) << r.body;
    EXPECT_FALSE(fileExists(installer.workDir() + "/backup-schedule.json")) << r.body;
  }

  turnOn();
  nlohmann::json on = answerDocument(installer, "/api/schedule");
  EXPECT_EQ(on["encrypted"], true);
  EXPECT_EQ(on["keySet"], true);
  EXPECT_EQ(fileMode(keyFile()), 0600);
  std::string key = readFile(keyFile());
  EXPECT_EQ(nlohmann::json::parse(key)["passes"], 1) << "the tests' cheap key";
  // The passphrase is in no file of the home, nor in what the page is given.
  std::vector<std::string> files;
  filesUnder(installer.home(), files);
  ASSERT_FALSE(files.empty());
  for (const std::string& f : files) EXPECT_EQ(readFile(f).find("graffetta"), std::string::npos) << f;
  EXPECT_EQ(on.dump().find("graffetta"), std::string::npos);

  // On again with no passphrase keeps the key; a new passphrase replaces it.
  ASSERT_EQ(postJSON(installer, "/api/schedule", R"({"encrypted":true,"time":"05:00"})")->status, 200);
  EXPECT_EQ(readFile(keyFile()), key);
  ASSERT_EQ(postJSON(installer, "/api/schedule", R"({"encrypted":true,"passphrase":"un'altra passphrase"})")->status,
            200);
  EXPECT_NE(readFile(keyFile()), key);

  httpResult off = postJSON(installer, "/api/schedule", R"({"encrypted":false})");
  ASSERT_EQ(off->status, 200) << off->body;
  EXPECT_FALSE(fileExists(keyFile()));
  nlohmann::json after = answerDocument(installer, "/api/schedule");
  EXPECT_EQ(after["encrypted"], false);
  EXPECT_EQ(after["keySet"], false);
  // Off, on again needs a passphrase: there is no key left to keep.
  EXPECT_EQ(postJSON(installer, "/api/schedule", R"({"encrypted":true})")->status, 400);
}

// What users get: the key made with libsodium's moderate limits.
TEST(EncryptionAsShipped, TheKeyTakesTheModerateArgon2idCost) {
  fakeDocker docker;
  installerProcess installer(docker);
  httpResult on =
      postJSON(installer, "/api/schedule", nlohmann::json{{"encrypted", true}, {"passphrase", passphrase}}.dump());
  ASSERT_TRUE(on) << on.error();
  ASSERT_EQ(on->status, 200) << on->body;
  nlohmann::json key = nlohmann::json::parse(readFile(installer.workDir() + "/backup-key.json"));
  EXPECT_EQ(key["passes"], 3);
  EXPECT_EQ(key["memory"], 256u << 20);
}

// A manual backup while encryption is on is sealed: listed as encrypted,
// no plain copy left, and restored with the passphrase only.
TEST_F(Encryption, AnEncryptedBackupIsListedAndRestoredWithItsPassphraseOnly) {
  turnOn();
  nlohmann::json b = backUp();
  ASSERT_TRUE(b.is_object());
  std::string name = b["name"];
  EXPECT_EQ(b["encrypted"], true);
  EXPECT_EQ(b["kind"], "manual");
  EXPECT_TRUE(name.ends_with(".manual.tar.enc")) << name;
  EXPECT_EQ(folderEntries(backups()), std::vector<std::string>{name});
  EXPECT_EQ(fileMode(backups() + "/" + name), 0600);
  EXPECT_EQ(b["bytes"], readFile(backups() + "/" + name).size());
  EXPECT_FALSE(verifyBackup(backups() + "/" + name).ok()) << "not a plain tar";

  int runBefore = answerDocument(installer, "/api/progress").value("run", 0);
  struct refused {
    nlohmann::json extra;
    std::string start;
  };
  for (const refused& r : {refused{nlohmann::json::object(), "Passphrase errata o mancante: "},
                           refused{{{"passphrase", ""}}, "Passphrase errata o mancante: "},
                           refused{{{"passphrase", "non è questa"}}, "Passphrase errata: "}}) {
    httpResult res = restore(name, r.extra);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 400) << res->body;
    EXPECT_EQ(res->body.rfind(r.start, 0), 0u) << res->body;
    EXPECT_NE(res->body.find("Nulla è stato cambiato."), std::string::npos) << res->body;
    EXPECT_EQ(folderEntries(backups()), std::vector<std::string>{name});
  }
  EXPECT_EQ(answerDocument(installer, "/api/progress").value("run", 0), runBefore) << "no run began";
  EXPECT_FALSE(restoreRan());

  httpResult res = restore(name, {{"passphrase", passphrase}});
  ASSERT_EQ(res->status, 202) << res->body;
  nlohmann::json end = endedRun(installer);
  ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
  EXPECT_EQ(end["outcome"], "restored");
  EXPECT_EQ(readFile(docker.dir() + "/stdin.pgrestore"), "PGDMP fake dump of vemra\n");
  EXPECT_EQ(readFile(docker.dir() + "/stdin.volumeuntar"), "fake tar of the CA volume\n");
  EXPECT_EQ(end.value("log", "").find("graffetta"), std::string::npos);
  // The decrypted copy is gone; the backup taken before the restore is
  // encrypted too.
  nlohmann::json list = answerDocument(installer, "/api/backups");
  ASSERT_EQ(list["backups"].size(), 2u) << list.dump();
  std::vector<std::string> names;
  for (const auto& e : list["backups"]) {
    EXPECT_EQ(e["encrypted"], true) << e.dump();
    names.push_back(e["name"]);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(folderEntries(backups()), names);
}

// A changed byte anywhere, or a file cut short, is refused: in the header
// or the first chunk by the route, further in by the run's verification,
// before anything is touched.
TEST_F(Encryption, ADamagedEncryptedBackupIsRefusedAndNothingChanges) {
  docker.output("dump", "PGDMP" + std::string(200000, 'd'));  // a few chunks
  turnOn();
  std::string name = backUp()["name"];
  ASSERT_FALSE(name.empty());
  std::string bytes = readFile(backups() + "/" + name);
  ASSERT_GT(bytes.size(), 3u * 65553);
  auto flipped = [&](size_t at) {
    std::string b = bytes;
    b[at] ^= 0x01;
    return b;
  };
  struct damage {
    std::string what, bytes;
    int status;          ///< the route's answer
    std::string reason;  ///< in the route's answer (400) or the run's error (202)
  };
  for (const damage& d : {damage{"header", flipped(100), 400, "danneggiato"},
                          damage{"first chunk", flipped(208 + 1000), 400, "danneggiato"},
                          damage{"last chunk", flipped(bytes.size() - 100), 202, "danneggiato"},
                          damage{"cut short", bytes.substr(0, bytes.size() - 65553), 202, "incompleto"}}) {
    std::string damaged = "vemra-backup-2000-01-01-000000.manual.tar.enc";
    writeFile(backups() + "/" + damaged, d.bytes, 0600);
    size_t callsBefore = docker.callArgs().size();
    httpResult res = restore(damaged, {{"passphrase", passphrase}});
    ASSERT_TRUE(res) << res.error();
    ASSERT_EQ(res->status, d.status) << d.what << ": " << res->body;
    std::string said = res->body;
    if (d.status == 202) {
      nlohmann::json end = endedRun(installer);
      EXPECT_EQ(end.value("phase", ""), "error") << d.what;
      EXPECT_EQ(end.value("failedStep", ""), "verify") << d.what;
      said = end.value("error", "");
      EXPECT_NE(said.find("I dati attuali non sono stati toccati"), std::string::npos) << said;
    }
    EXPECT_NE(said.find(d.reason), std::string::npos) << d.what << ": " << said;
    // Only the check for data to back up ran: no backup, no stop, no restore.
    std::vector<std::string> calls = docker.callArgs();
    for (size_t i = callsBefore; i < calls.size(); ++i)
      EXPECT_TRUE(calls[i].rfind("compose config", 0) == 0 || calls[i].rfind("volume inspect", 0) == 0) << calls[i];
    EXPECT_EQ(folderEntries(backups()), (std::vector<std::string>{damaged, name})) << d.what;
  }
}

// An encrypted backup uploaded from the page (another computer's) opens
// with the passphrase in X-Passphrase; otherwise nothing is kept.
TEST_F(Encryption, AnUploadedEncryptedBackupTakesItsPassphraseInAHeader) {
  turnOn();
  std::string name = backUp()["name"];
  ASSERT_FALSE(name.empty());
  std::string bytes = readFile(backups() + "/" + name);
  int runBefore = answerDocument(installer, "/api/progress").value("run", 0);
  struct refused {
    std::string bytes;
    std::optional<std::string> typed;
    std::string start;
  };
  for (const refused& r : {refused{bytes, std::nullopt, "Passphrase errata o mancante: "},
                           refused{bytes, "non è questa", "Passphrase errata: "},
                           refused{bytes.substr(0, bytes.size() - 10), passphrase, "Il backup cifrato è incompleto"},
                           refused{[&] {
                                     std::string b = bytes;
                                     b[bytes.size() - 10] ^= 0x01;
                                     return b;
                                   }(),
                                   passphrase, "Il backup cifrato è danneggiato"}}) {
    httpResult res = upload(r.bytes, r.typed);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 400) << res->body;
    EXPECT_EQ(res->body.rfind(r.start, 0), 0u) << res->body;
    EXPECT_NE(res->body.find("Nulla è stato cambiato."), std::string::npos) << res->body;
    EXPECT_EQ(folderEntries(backups()), std::vector<std::string>{name});
  }
  EXPECT_EQ(answerDocument(installer, "/api/progress").value("run", 0), runBefore);

  httpResult res = upload(bytes, passphrase);
  ASSERT_TRUE(res) << res.error();
  ASSERT_EQ(res->status, 202) << res->body;
  nlohmann::json end = endedRun(installer);
  ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
  EXPECT_EQ(readFile(docker.dir() + "/stdin.pgrestore"), "PGDMP fake dump of vemra\n");
  // The original, the upload kept encrypted under the time its manifest
  // says, and the backup taken before the restore; nothing decrypted left.
  nlohmann::json list = answerDocument(installer, "/api/backups");
  ASSERT_EQ(list["backups"].size(), 3u) << list.dump();
  std::vector<std::string> names;
  for (const auto& e : list["backups"]) {
    EXPECT_EQ(e["encrypted"], true) << e.dump();
    EXPECT_EQ(e["kind"], "manual") << e.dump();
    names.push_back(e["name"]);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(folderEntries(backups()), names);
}

// The scheduled backup is sealed with the stored key alone, listed as
// encrypted, and retention prunes encrypted automatic backups as it prunes
// plain ones; manual ones stay.
TEST_F(Encryption, AutomaticBackupsAreEncryptedAndPrunedLikePlainOnes) {
  turnOn();
  ASSERT_EQ(postJSON(installer, "/api/schedule", R"({"keep":{"daily":1,"weekly":0,"monthly":0}})")->status, 200);
  std::string sealed = readFile(backups() + "/" + backUp()["name"].get<std::string>());
  std::vector<std::string> before = folderEntries(backups());
  ASSERT_EQ(before.size(), 1u);
  // Older backups: encrypted automatic ones, a plain automatic one, and an
  // encrypted manual one.
  for (const char* old : {"vemra-backup-2001-01-01-030000.automatic.tar.enc",
                          "vemra-backup-2001-01-02-030000.automatic.tar.enc",
                          "vemra-backup-2001-01-03-030000.manual.tar.enc"})
    writeFile(backups() + "/" + old, sealed, 0600);
  backupDescription plain;
  plain.createdAt = 978490800;  // 2001-01-03T03:00:00Z
  plain.kind = "automatic";
  auto sent = std::make_shared<bool>(false);
  backupSource env = [sent](char* buffer, size_t capacity) {
    if (*sent || capacity < 2) return backupChunk{0, ""};
    *sent = true;
    buffer[0] = 'x';
    buffer[1] = '\n';
    return backupChunk{2, ""};
  };
  ASSERT_TRUE(writeBackup(backups(), "vemra-backup-2001-01-03-030000.tar", plain, {{".env", env}}).ok());
  nlohmann::json listed = answerDocument(installer, "/api/backups");
  ASSERT_EQ(listed["backups"].size(), 5u) << listed.dump();

  installerProcess::options opts = cheapKeyOptions();
  opts.arguments = {"--backup"};
  opts.home = installer.home();
  opts.waitForStartLine = false;
  installerProcess headless(docker, opts);
  ASSERT_EQ(headless.wait(), 0) << headless.standardError();

  nlohmann::json list = answerDocument(installer, "/api/backups");
  std::vector<std::string> kept;
  for (const auto& e : list["backups"]) kept.push_back(e["name"].get<std::string>() + " " + e["kind"].get<std::string>() +
                                                       (e["encrypted"] == true ? " encrypted" : " plain"));
  ASSERT_EQ(kept.size(), 3u) << list.dump();
  EXPECT_TRUE(kept[0].ends_with(".automatic.tar.enc automatic encrypted")) << kept[0];
  EXPECT_EQ(kept[1], before[0] + " manual encrypted");
  EXPECT_EQ(kept[2], "vemra-backup-2001-01-03-030000.manual.tar.enc manual encrypted");
  nlohmann::json record = nlohmann::json::parse(readFile(installer.workDir() + "/automatic-backup.json"));
  EXPECT_EQ(record["ok"], true);
  EXPECT_EQ(record["name"], list["backups"][0]["name"]);
  EXPECT_NE(record["log"].get<std::string>().find("Backup cifrato"), std::string::npos) << record["log"];
  // Its drill restored the plain file before it was encrypted, and is kept
  // under the encrypted file's name.
  EXPECT_EQ(record["drill"]["outcome"], "passed") << record.dump();
  EXPECT_TRUE(list["backups"][0]["verified"].is_string()) << list.dump();
  // The new one opens with the passphrase.
  httpResult res = restore(list["backups"][0]["name"], {{"passphrase", passphrase}});
  ASSERT_EQ(res->status, 202) << res->body;
  EXPECT_EQ(endedRun(installer).value("phase", ""), "done");
}

// Encryption on, its key gone: the backup fails, saying so, and leaves no
// plain copy behind.
TEST_F(Encryption, WithoutItsKeyNoBackupIsLeftInTheClear) {
  turnOn();
  ASSERT_EQ(std::remove(keyFile().c_str()), 0);
  ASSERT_EQ(postJSON(installer, "/api/backup", "{}")->status, 202);
  nlohmann::json end = endedRun(installer);
  EXPECT_EQ(end.value("phase", ""), "error");
  EXPECT_NE(end.value("error", "").find("backup-key.json"), std::string::npos) << end.dump();
  EXPECT_TRUE(folderEntries(backups()).empty()) << ::testing::PrintToString(folderEntries(backups()));
}

}  // namespace
