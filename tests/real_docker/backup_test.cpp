// Backups and restores against the real Docker Engine and a real PostgreSQL
// (Debian's server in the postgres stand-in, tests/real_docker/harness.sh):
// rows written with psql come back exactly as they were backed up, the
// backend's certificate-authority volume comes back byte for byte, a new
// computer gets the same data and secrets, and a damaged file changes
// nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "backup_archive.h"
#include "backup_catalogue.h"
#include "backup_drill.h"
#include "process.h"
#include "real_docker_support.h"
#include "state.h"
#include "test_support.h"

namespace {

using namespace testing_support;
using namespace real_docker;
using namespace std::chrono_literals;


httpResult post(const installerProcess& installer, const std::string& path, const std::string& body) {
  httpClient c(installer.port(), std::chrono::seconds(60));
  return c.post(path, body, "application/json", {{"Host", "127.0.0.1:" + std::to_string(installer.port())}});
}

nlohmann::json getJSON(const installerProcess& installer, const std::string& path) {
  httpClient c(installer.port(), std::chrono::seconds(30));
  auto res = c.get(path, {{"Host", "127.0.0.1:" + std::to_string(installer.port())}});
  if (!res || res->status != 200) return nlohmann::json();
  return nlohmann::json::parse(res->body, nullptr, false);
}

// The current run's progress once it ended; the bound only keeps a broken
// run from hanging the test.
nlohmann::json finished(const installerProcess& installer) {
  nlohmann::json last;
  eventually(
      [&] {
        last = getJSON(installer, "/api/progress");
        std::string phase = last.is_object() ? last.value("phase", "") : "";
        return phase == "done" || phase == "error";
      },
      8min);
  return last;
}

// Starts a run through `path` with `body` and waits for its end: its phase.
std::string runThrough(const installerProcess& installer, const std::string& path, const std::string& body,
                       nlohmann::json* end = nullptr) {
  auto res = post(installer, path, body);
  if (!res || res->status != 202) return "refused: " + (res ? res->body : res.error());
  nlohmann::json doc = finished(installer);
  if (end) *end = doc;
  return doc.value("phase", "") + (doc.value("phase", "") == "error" ? ": " + doc.value("error", "") : "");
}

// Uploads `bytes` as a backup file (with `passphraseHeader`, already
// percent-encoded, in X-Passphrase when given) and, when accepted, waits
// for the restore to end: its phase, or the refusal.
std::string upload(const installerProcess& installer, const std::string& bytes, nlohmann::json* end = nullptr,
                   const std::string& passphraseHeader = "") {
  httpClient c(installer.port(), std::chrono::seconds(120));
  httpHeaders headers = {{"Host", "127.0.0.1:" + std::to_string(installer.port())}};
  if (!passphraseHeader.empty()) headers.push_back({"X-Passphrase", passphraseHeader});
  auto res = c.post("/api/restore/upload", bytes, "application/octet-stream", headers);
  if (!res) return "failed: " + res.error();
  if (res->status != 202) return std::to_string(res->status) + ": " + res->body;
  nlohmann::json doc = finished(installer);
  if (end) *end = doc;
  return doc.value("phase", "") + (doc.value("phase", "") == "error" ? ": " + doc.value("error", "") : "");
}

std::string installBody() {
  return nlohmann::json{{"hostname", "localhost"}, {"httpPort", "8080"}, {"httpsPort", "8443"}}.dump();
}

std::string restoreBody(const std::string& name) { return nlohmann::json{{"name", name}, {"confirm", true}}.dump(); }

class Backup : public real_docker::realDockerTest {
 protected:
  void TearDown() override {
    for (const std::string& dir : workDirs)
      if (fileExists(dir + "/docker-compose.yml")) run({"docker", "compose", "down", "--volumes", "--timeout", "2"}, dir);
    processResult left = run({"docker", "volume", "ls", "--quiet"}, "", outputMode::stdoutOnly);
    EXPECT_EQ(left.output, "") << "left behind";
    if (!left.output.empty()) run({"docker", "compose", "-p", "vemra", "down", "--volumes", "--timeout", "2"}, "/");
  }

  installerProcess* startInstaller() {
    installerProcess::options opts;
    opts.extraEnv = {{"PATH", path}, {"VEMRA_IMAGE_REGISTRY", imageRegistry()}};
    opts.fakeDockerOnPath = false;
    installers.push_back(std::make_unique<installerProcess>(desktop, opts));
    installerProcess* p = installers.back().get();
    workDirs.push_back(p->home() + "/.config/vemra");
    addComposeOverride(workDirs.back());
    return p;
  }

  // psql in the postgres container of the stack in `dir`: its output, or
  // the failure.
  static std::string psql(const std::string& dir, const std::string& sql) {
    processResult r = run({"docker", "compose", "exec", "-T", "postgres", "psql", "-X", "-q", "-t", "-A", "-v",
                           "ON_ERROR_STOP=1", "-U", "vemra", "-d", "vemra", "-c", sql},
                          dir);
    return r.ok() ? r.output : "failed: " + r.error + "\n" + r.output;
  }

  // Runs a shell script as root in a throwaway container with the CA
  // volume at /data.
  static processResult onCAVolume(const std::string& script) {
    return run({"docker", "run", "--rm", "--network", "none", "--user", "0:0", "-v", "vemra_vemra_ca_data:/data",
                "--entrypoint", "sh", "postgres:16", "-c", script});
  }

  // Every entry of the CA volume with its type, mode, owner and size, and
  // every file's checksum: equal fingerprints mean identical content.
  static std::string caFingerprint() {
    processResult r = onCAVolume(
        "cd /data && find . -mindepth 1 | sort | while read -r f; do stat -c '%n %F %a %u:%g %s' \"$f\"; "
        "if [ -f \"$f\" ] && [ ! -L \"$f\" ]; then md5sum \"$f\"; fi; done");
    return r.ok() ? r.output : "failed: " + r.output;
  }

  // Data the backend's CA volume would hold: keys, a folder, modes and an
  // owner of their own.
  static void writeCA(const std::string& marker) {
    processResult r = onCAVolume("mkdir -p /data/issued && printf '%s' '" + marker +
                                 "' > /data/ca.key && chmod 600 /data/ca.key && chown 999:999 /data/ca.key && "
                                 "head -c 70000 /dev/urandom > /data/issued/agent-1.pem && ln -sf ca.key /data/current");
    ASSERT_TRUE(r.ok()) << r.output;
  }

  static std::string newestBackup(const installerProcess& installer) {
    nlohmann::json list = getJSON(installer, "/api/backups");
    if (!list.is_object() || list["backups"].empty()) return "";
    return list["backups"][0]["name"];
  }

  std::vector<std::string> workDirs;
  std::vector<std::unique_ptr<installerProcess>> installers;
};

const char* rowsQuery = "SELECT id, body FROM notes ORDER BY id";

// Install, write rows and CA content, back up (with the stack stopped: the
// database is started alone and stopped again), change everything, restore:
// exactly the backed-up rows and CA come back, and nothing the later
// changes created survives.
TEST_F(Backup, ARoundTripBringsBackExactlyTheBackedUpRowsAndCA) {
  installerProcess* installer = startInstaller();
  ASSERT_EQ(runThrough(*installer, "/api/install", installBody()), "done");
  std::string dir = workDirs.back();
  ASSERT_EQ(psql(dir, "CREATE TABLE notes (id int PRIMARY KEY, body text); "
                      "INSERT INTO notes SELECT g, 'riga ' || g || ' è qui' FROM generate_series(1, 5000) g;"),
            "");
  writeCA("chiave-prima");
  std::string rowsBefore = psql(dir, rowsQuery), caBefore = caFingerprint();
  ASSERT_NE(caBefore.find("ca.key"), std::string::npos) << caBefore;

  ASSERT_TRUE(run({"docker", "compose", "stop"}, dir).ok());
  nlohmann::json end;
  ASSERT_EQ(runThrough(*installer, "/api/backup", "{}", &end), "done") << end.value("log", "");
  std::string name = newestBackup(*installer);
  ASSERT_FALSE(name.empty());
  std::string file = dir + "/backups/" + name;
  EXPECT_EQ(fileMode(dir + "/backups"), 0700);
  EXPECT_EQ(fileMode(file), 0600);
  // The stack was stopped and is stopped again.
  EXPECT_EQ(run({"docker", "compose", "ps", "--quiet", "--status", "running"}, dir, outputMode::stdoutOnly).output, "");
  // The file is a tar that ordinary tools list.
  processResult listing = run({"tar", "-tf", file}, "", outputMode::stdoutOnly);
  EXPECT_EQ(listing.output, "manifest.json\ndatabase.dump\nca_data.tar\n.env\ndocker-compose.yml\nCaddyfile\n");

  ASSERT_TRUE(run({"docker", "compose", "start"}, dir).ok());
  ASSERT_TRUE(eventually([&] { return psql(dir, "SELECT 1") == "1\n"; }, 2min));
  ASSERT_EQ(psql(dir, "UPDATE notes SET body = 'cambiata' WHERE id <= 10; DELETE FROM notes WHERE id > 4000; "
                      "CREATE TABLE later_version (x int); INSERT INTO notes VALUES (9999, 'nuova');"),
            "");
  writeCA("chiave-dopo");
  ASSERT_TRUE(onCAVolume("rm -f /data/issued/agent-1.pem && echo extra > /data/extra.pem").ok());
  ASSERT_NE(caFingerprint(), caBefore);

  ASSERT_EQ(runThrough(*installer, "/api/restore", restoreBody(name), &end), "done") << end.value("log", "");
  EXPECT_EQ(end["action"], "restore");
  EXPECT_EQ(psql(dir, rowsQuery), rowsBefore);
  EXPECT_EQ(psql(dir, "SELECT count(*) FROM pg_tables WHERE tablename = 'later_version'"), "0\n");
  EXPECT_EQ(caFingerprint(), caBefore);
  // The data replaced was backed up first, and no restore database is left.
  EXPECT_EQ(getJSON(*installer, "/api/backups")["backups"].size(), 2u);
  EXPECT_EQ(psql(dir, "SELECT count(*) FROM pg_database WHERE datname LIKE '%vemra_re%'"), "0\n");
}

// What the system's scheduler runs: "vemra-installer --backup", with no
// server, beside the page's installer; its automatic backup restores the
// rows it saw.
TEST_F(Backup, TheScheduledBackupIsAutomaticAndRestores) {
  installerProcess* installer = startInstaller();
  ASSERT_EQ(runThrough(*installer, "/api/install", installBody()), "done");
  std::string dir = workDirs.back();
  ASSERT_EQ(psql(dir, "CREATE TABLE notes (id int PRIMARY KEY, body text); "
                      "INSERT INTO notes SELECT g, 'riga ' || g FROM generate_series(1, 2000) g;"),
            "");
  std::string rowsBefore = psql(dir, rowsQuery);

  installerProcess::options opts;
  opts.extraEnv = {{"PATH", path}, {"VEMRA_IMAGE_REGISTRY", imageRegistry()}};
  opts.fakeDockerOnPath = false;
  opts.arguments = {"--backup"};
  opts.home = installer->home();
  opts.waitForStartLine = false;
  installerProcess scheduled(desktop, opts);
  // The bound, as finished()'s, only keeps a broken run from hanging the test.
  ASSERT_EQ(scheduled.wait(8min), 0) << scheduled.standardError();
  EXPECT_EQ(scheduled.standardError(), "");
  nlohmann::json list = getJSON(*installer, "/api/backups");
  ASSERT_EQ(list["backups"].size(), 1u) << list.dump();
  EXPECT_EQ(list["backups"][0]["kind"], "automatic");
  std::string name = list["backups"][0]["name"];
  // Its restore drill passed, counting the rows, and left no database behind.
  EXPECT_TRUE(list["backups"][0]["verified"].is_string()) << list.dump();
  EXPECT_EQ(list["backups"][0]["drillError"], "") << list.dump();
  nlohmann::json record = nlohmann::json::parse(readFile(dir + "/automatic-backup.json"), nullptr, false);
  EXPECT_EQ(record["drill"]["outcome"], "passed") << record.dump();
  EXPECT_NE(record["log"].get<std::string>().find("1 tabella e 2000 righe, come nel dump"), std::string::npos)
      << record["log"];
  EXPECT_EQ(psql(dir, "SELECT count(*) FROM pg_database WHERE datname LIKE '%vemra_drill%'"), "0\n");

  ASSERT_EQ(psql(dir, "DELETE FROM notes WHERE id > 100;"), "");
  nlohmann::json end;
  ASSERT_EQ(runThrough(*installer, "/api/restore", restoreBody(name), &end), "done") << end.value("log", "");
  EXPECT_EQ(psql(dir, rowsQuery), rowsBefore);
}

// A backup whose dump has one byte changed (its checksums made to match,
// so that only PostgreSQL's own tools can tell) fails its restore drill:
// the list says so, the backup stays, and no throwaway database is left.
TEST_F(Backup, ADumpWithAFlippedByteFailsItsDrill) {
  installerProcess* installer = startInstaller();
  ASSERT_EQ(runThrough(*installer, "/api/install", installBody()), "done");
  std::string dir = workDirs.back();
  ASSERT_EQ(psql(dir, "CREATE TABLE notes (id int PRIMARY KEY, body text); "
                      "INSERT INTO notes SELECT g, 'riga ' || g || ' è qui' FROM generate_series(1, 20000) g;"),
            "");
  ASSERT_EQ(runThrough(*installer, "/api/backup", "{}"), "done");
  std::string folder = dir + "/backups", taken = newestBackup(*installer);
  ASSERT_FALSE(taken.empty());

  // The same members, the dump's byte at three quarters flipped: inside the
  // table's compressed data, which follows the dump's table of contents.
  backupResult read = readBackupManifest(folder + "/" + taken);
  ASSERT_TRUE(read.ok()) << read.reason;
  std::vector<std::shared_ptr<std::string>> contents;
  std::vector<backupMemberSource> members;
  for (const backupEntry& m : read.manifest.members) {
    auto bytes = std::make_shared<std::string>();
    ASSERT_TRUE(extractBackupMember(folder + "/" + taken, m.name, [&](std::string_view piece) {
                  bytes->append(piece);
                  return std::string();
                }).ok());
    if (m.name == "database.dump") (*bytes)[bytes->size() * 3 / 4] ^= 0x01;
    auto offset = std::make_shared<size_t>(0);
    members.push_back({m.name, [bytes, offset](char* buffer, size_t capacity) -> backupChunk {
                         size_t n = std::min(capacity, bytes->size() - *offset);
                         std::copy_n(bytes->data() + *offset, n, buffer);
                         *offset += n;
                         return {n, {}};
                       }});
  }
  backupDescription description;
  description.createdAt = *backupTakenAt(read.manifest.createdAt) + 1;
  description.installerVersion = read.manifest.installerVersion;
  description.kind = std::string(automaticBackupKind);
  std::string name = newBackupName(description.createdAt, readBackupCatalogue(folder));
  backupResult written = writeBackup(folder, name, description, members);
  ASSERT_TRUE(written.ok()) << written.reason;

  // The drill of the headless backup, run here on that file and kept as
  // the headless backup keeps it.
  state st;
  backupDrill drill = keepDrill(st, dir, written.name, drillBackup(st, dir, written.name));
  EXPECT_EQ(drill.outcome, drillOutcome::failed) << st.snapshot().Log;
  // PostgreSQL's own tool noticed, not the archive's checksums.
  EXPECT_NE(drill.reason.find("pg_restore: error:"), std::string::npos) << drill.reason;
  nlohmann::json list = getJSON(*installer, "/api/backups");
  ASSERT_EQ(list["backups"].size(), 2u) << list.dump();
  EXPECT_EQ(list["backups"][0]["name"], written.name);
  EXPECT_TRUE(list["backups"][0]["verified"].is_null()) << list.dump();
  EXPECT_NE(list["backups"][0]["drillError"], "") << list.dump();
  EXPECT_EQ(list["backups"][0]["drillError"], drill.reason);
  EXPECT_EQ(psql(dir, "SELECT count(*) FROM pg_database WHERE datname LIKE '%vemra_drill%'"), "0\n");
  EXPECT_EQ(psql(dir, "SELECT count(*) FROM notes"), "20000\n");

  // The untouched backup passes the same drill.
  EXPECT_EQ(drillBackup(st, dir, taken).outcome, drillOutcome::passed) << st.snapshot().Log;
}

// A new computer: the backup of one installation restored by an installer
// with another, empty home, on an engine without the old volumes, brings
// back the same rows, CA and secrets, and the stack comes up with them.
TEST_F(Backup, ARestoreOnANewComputerBringsBackRowsCAAndSecrets) {
  installerProcess* old = startInstaller();
  ASSERT_EQ(runThrough(*old, "/api/install", installBody()), "done");
  std::string oldDir = workDirs.back();
  ASSERT_EQ(psql(oldDir, "CREATE TABLE notes (id int PRIMARY KEY, body text); "
                         "INSERT INTO notes VALUES (1, 'prima'), (2, 'è la seconda');"),
            "");
  writeCA("chiave-vecchio-computer");
  std::string rows = psql(oldDir, rowsQuery), ca = caFingerprint();
  ASSERT_EQ(runThrough(*old, "/api/backup", "{}"), "done");
  std::string name = newestBackup(*old);
  ASSERT_FALSE(name.empty());
  std::string oldEnv = readFile(oldDir + "/.env");
  // The old computer is gone, volumes and all.
  ASSERT_TRUE(run({"docker", "compose", "down", "--volumes", "--timeout", "2"}, oldDir).ok());

  // The file is chosen in the page of the new computer's installer and
  // uploaded to it.
  installerProcess* fresh = startInstaller();
  std::string dir = workDirs.back();
  nlohmann::json end;
  ASSERT_EQ(upload(*fresh, readFile(oldDir + "/backups/" + name), &end), "done") << end.value("log", "");
  EXPECT_EQ(fileMode(dir + "/backups"), 0700);
  ASSERT_EQ(getJSON(*fresh, "/api/backups")["backups"].size(), 1u);
  std::vector<std::string> steps;
  for (const auto& s : end["steps"]) steps.push_back(s["id"]);
  EXPECT_EQ(steps, (std::vector<std::string>{"verify", "stop", "restore", "start", "ready"}));
  EXPECT_EQ(readFile(dir + "/.env"), oldEnv);
  EXPECT_EQ(fileMode(dir + "/.env"), 0600);
  EXPECT_EQ(psql(dir, rowsQuery), rows);
  EXPECT_EQ(caFingerprint(), ca);
}

// Encryption on: the scheduled backup is encrypted with the stored key
// alone, and on a new computer, with no key file, it restores with its
// passphrase and only with it; a refusal changes nothing.
TEST_F(Backup, AnEncryptedBackupRestoresOnANewComputerWithItsPassphraseOnly) {
  installerProcess* old = startInstaller();
  ASSERT_EQ(runThrough(*old, "/api/install", installBody()), "done");
  std::string oldDir = workDirs.back();
  ASSERT_EQ(psql(oldDir, "CREATE TABLE notes (id int PRIMARY KEY, body text); "
                         "INSERT INTO notes SELECT g, 'riga cifrata ' || g FROM generate_series(1, 500) g;"),
            "");
  std::string rows = psql(oldDir, rowsQuery);
  auto on = post(*old, "/api/schedule", R"({"encrypted":true,"passphrase":"passphrase di prova è ✓"})");
  ASSERT_TRUE(on) << on.error();
  ASSERT_EQ(on->status, 200) << on->body;

  installerProcess::options opts;
  opts.extraEnv = {{"PATH", path}, {"VEMRA_IMAGE_REGISTRY", imageRegistry()}};
  opts.fakeDockerOnPath = false;
  opts.arguments = {"--backup"};
  opts.home = old->home();
  opts.waitForStartLine = false;
  installerProcess scheduled(desktop, opts);
  ASSERT_EQ(scheduled.wait(), 0) << scheduled.standardError();
  nlohmann::json list = getJSON(*old, "/api/backups");
  ASSERT_EQ(list["backups"].size(), 1u) << list.dump();
  EXPECT_EQ(list["backups"][0]["encrypted"], true);
  EXPECT_EQ(list["backups"][0]["kind"], "automatic");
  std::string bytes = readFile(oldDir + "/backups/" + list["backups"][0]["name"].get<std::string>());
  EXPECT_EQ(bytes.rfind("VEMRAENC", 0), 0u);
  EXPECT_EQ(bytes.find("riga cifrata"), std::string::npos);
  std::string oldEnv = readFile(oldDir + "/.env");
  ASSERT_TRUE(run({"docker", "compose", "down", "--volumes", "--timeout", "2"}, oldDir).ok());

  installerProcess* fresh = startInstaller();
  std::string dir = workDirs.back();
  ASSERT_FALSE(fileExists(dir + "/backup-key.json"));
  for (const std::string& typed : {std::string(), std::string("sbagliata%20del%20tutto")}) {
    std::string said = upload(*fresh, bytes, nullptr, typed);
    EXPECT_EQ(said.rfind("400: Passphrase errata", 0), 0u) << said;
    EXPECT_FALSE(fileExists(dir + "/.env"));
    EXPECT_EQ(getJSON(*fresh, "/api/backups")["backups"].size(), 0u);
  }
  nlohmann::json end;
  ASSERT_EQ(upload(*fresh, bytes, &end, "passphrase%20di%20prova%20%C3%A8%20%E2%9C%93"), "done")
      << end.value("log", "");
  EXPECT_EQ(psql(dir, rowsQuery), rows);
  EXPECT_EQ(readFile(dir + "/.env"), oldEnv);
  nlohmann::json kept = getJSON(*fresh, "/api/backups");
  ASSERT_EQ(kept["backups"].size(), 1u) << kept.dump();
  EXPECT_EQ(kept["backups"][0]["encrypted"], true);
  // Nothing decrypted stays beside it.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/backups")) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

// A backup cut short, and one with a byte changed in the dump, are refused
// before anything is touched, whether uploaded or in the list: the rows
// written after the backup stay, and so does the CA.
TEST_F(Backup, ATruncatedOrAlteredBackupIsRefusedAndNothingChanges) {
  installerProcess* installer = startInstaller();
  ASSERT_EQ(runThrough(*installer, "/api/install", installBody()), "done");
  std::string dir = workDirs.back();
  ASSERT_EQ(psql(dir, "CREATE TABLE notes (id int PRIMARY KEY, body text); INSERT INTO notes VALUES (1, 'prima');"), "");
  writeCA("chiave");
  ASSERT_EQ(runThrough(*installer, "/api/backup", "{}"), "done");
  std::string name = newestBackup(*installer);
  ASSERT_FALSE(name.empty());
  ASSERT_EQ(psql(dir, "INSERT INTO notes VALUES (2, 'dopo il backup');"), "");
  std::string rows = psql(dir, rowsQuery), ca = caFingerprint();
  auto unchanged = [&] {
    EXPECT_EQ(psql(dir, rowsQuery), rows);
    EXPECT_EQ(caFingerprint(), ca);
    EXPECT_EQ(getJSON(*installer, "/api/backups")["backups"].size(), 1u);
  };

  std::string bytes = readFile(dir + "/backups/" + name);
  std::string altered = bytes;
  altered[64 * 1024 + 1024 + 100] ^= 0x01;  // inside the dump, after the manifest
  struct damaged {
    std::string bytes, reason;
  };
  for (const damaged& d : {damaged{bytes.substr(0, bytes.size() / 2), "incompleto"},
                           damaged{bytes.substr(0, bytes.size() - 1024), "incompleto"},
                           damaged{altered, "danneggiato"}}) {
    std::string refused = upload(*installer, d.bytes);
    EXPECT_EQ(refused.rfind("400: ", 0), 0u) << refused;
    EXPECT_NE(refused.find(d.reason), std::string::npos) << refused;
    EXPECT_NE(refused.find("Nulla è stato cambiato."), std::string::npos) << refused;
    unchanged();
  }

  // The altered file put in the folder by hand is listed, and refused at
  // the first step.
  writeFile(dir + "/backups/vemra-backup-2000-01-01-000000.tar", altered, 0600);
  nlohmann::json end;
  std::string phase = runThrough(*installer, "/api/restore", restoreBody("vemra-backup-2000-01-01-000000.tar"), &end);
  EXPECT_EQ(phase.rfind("error", 0), 0u) << phase;
  EXPECT_EQ(end.value("failedStep", ""), "verify");
  EXPECT_NE(phase.find("danneggiato"), std::string::npos) << phase;
  EXPECT_NE(phase.find("I dati attuali non sono stati toccati"), std::string::npos) << phase;
  EXPECT_EQ(psql(dir, rowsQuery), rows);
  EXPECT_EQ(caFingerprint(), ca);
  // The stack still serves: nothing was stopped.
  EXPECT_EQ(run({"docker", "compose", "ps", "--quiet", "--status", "exited"}, dir, outputMode::stdoutOnly).output, "");
}

}  // namespace
