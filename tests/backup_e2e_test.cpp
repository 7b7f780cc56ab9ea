// Backups and restores through the real installer on a loopback port, with
// the fake docker answering for the engine: the routes, the file that ends
// up in backups/, the commands the installer runs and what it streams into
// them. tests/real_docker/backup_test.cpp proves the same against a real
// PostgreSQL.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup_archive.h"
#include "test_support.h"

namespace {

using namespace testing_support;

nlohmann::json progress(const installerProcess& installer) { return answerDocument(installer, "/api/progress"); }

std::string memberOf(const std::string& path, const std::string& member) {
  std::string bytes;
  backupResult r = extractBackupMember(path, member, [&bytes](std::string_view piece) {
    bytes.append(piece);
    return std::string();
  });
  return r.ok() ? bytes : "(" + r.reason + ")";
}

// The names in `dir` but "." and ".."; none when it does not exist.
// How many times `word` occurs in `text`.
int occurrences(const std::string& text, const std::string& word) {
  int n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
  return n;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

bool called(const fakeDocker& docker, const std::string& start) {
  for (const std::string& args : docker.callArgs())
    if (args.rfind(start, 0) == 0) return true;
  return false;
}

// After a restore that failed before the swap: no database was renamed, and
// the one pg_restore filled was dropped afterwards.
::testing::AssertionResult nothingSwappedAndRestoredDatabaseDropped(const std::vector<std::string>& args) {
  auto has = [](const char* text) { return [text](const std::string& a) { return a.find(text) != a.npos; }; };
  if (std::any_of(args.begin(), args.end(), has("RENAME TO")))
    return ::testing::AssertionFailure() << "a database was swapped";
  auto restore = std::find_if(args.begin(), args.end(), has("pg_restore --single-transaction"));
  if (restore == args.end()) return ::testing::AssertionFailure() << "pg_restore never ran";
  if (std::find_if(restore, args.end(), has("DROP DATABASE IF EXISTS \"vemra_vemra_restore\"")) == args.end())
    return ::testing::AssertionFailure() << "the restored database was left behind";
  return ::testing::AssertionSuccess();
}

// A well-formed backup whose manifest lists the settings alone: nothing a
// restore could bring back the data from.
std::string onlySettings() {
  tempDir dir;
  auto sent = std::make_shared<bool>(false);
  backupSource env = [sent](char* buffer, size_t capacity) {
    std::string text = "VEMRA_DB_PASSWORD=x\n";
    if (*sent || capacity < text.size()) return backupChunk{0, ""};
    text.copy(buffer, text.size());
    *sent = true;
    return backupChunk{text.size(), ""};
  };
  backupDescription d;
  d.createdAt = 1765809005;
  d.kind = "manual";
  EXPECT_TRUE(writeBackup(dir.path(), "b.tar", d, {{".env", env}}).ok());
  return readFile(dir / "b.tar");
}

// An installer over a folder the fake docker has installed into.
class Backups : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(installStack(installer));
  }
  std::string backups() const { return installer.workDir() + "/backups"; }
  // Takes a backup through the route; its file name.
  std::string backUp() {
    httpResult res = postJSON(installer, "/api/backup", "{}");
    EXPECT_EQ(res->status, 202) << res->body;
    nlohmann::json end = endedRun(installer);
    EXPECT_EQ(end.value("phase", ""), "done") << end.dump();
    EXPECT_EQ(end.value("outcome", ""), "backedUp") << end.dump();
    nlohmann::json list = answerDocument(installer, "/api/backups");
    if (!list.is_object() || list["backups"].empty()) return "";
    return list["backups"][0]["name"].get<std::string>();
  }

  fakeDocker docker;
  installerProcess installer{docker};
};

TEST_F(Backups, ABackupHoldsTheDumpTheCertificateAuthorityAndTheSettings) {
  std::string name = backUp();
  ASSERT_FALSE(name.empty());
  nlohmann::json list = answerDocument(installer, "/api/backups");
  EXPECT_EQ(list["folder"], backups());
  EXPECT_EQ(list["backups"][0]["kind"], "manual");
  std::string path = backups() + "/" + name;
  EXPECT_EQ(fileMode(backups()), 0700);
  EXPECT_EQ(fileMode(path), 0600);

  ASSERT_TRUE(verifyBackup(path).ok());
  EXPECT_EQ(memberOf(path, "database.dump"), "PGDMP fake dump of vemra\n");
  EXPECT_EQ(memberOf(path, "ca_data.tar"), "fake tar of the CA volume\n");
  EXPECT_EQ(memberOf(path, ".env"), readFile(installer.workDir() + "/.env"));
  EXPECT_EQ(memberOf(path, "docker-compose.yml"), readFile(installer.workDir() + "/docker-compose.yml"));
  EXPECT_EQ(memberOf(path, "Caddyfile"), readFile(installer.workDir() + "/Caddyfile"));
  // The dump's table of contents was read back from the same bytes.
  EXPECT_EQ(readFile(docker.dir() + "/stdin.restorelist"), "PGDMP fake dump of vemra\n");

  // The user and the database are arguments of their own, never a shell's.
  std::vector<std::string> args = docker.callArgs();
  EXPECT_NE(std::find(args.begin(), args.end(), "compose exec -T postgres pg_dump --format=custom -U vemra vemra"),
            args.end());
  // The CA volume is read under its real name, read-only, by the stack's own
  // postgres image.
  EXPECT_TRUE(called(docker, "run --rm --network none --pull never --user 0:0 -v vemra_vemra_ca_data:/data:ro "
                             "--entrypoint tar postgres:16 -C /data -cf - ."));
  // A running database is left running.
  EXPECT_FALSE(called(docker, "compose up -d --wait postgres"));
  EXPECT_FALSE(called(docker, "compose stop"));
  // No secret reaches the log.
  std::string log = progress(installer).value("log", "");
  std::string env = readFile(installer.workDir() + "/.env");
  size_t at = env.find("VEMRA_DB_PASSWORD=");
  ASSERT_NE(at, std::string::npos);
  std::string secret = env.substr(at + 19, 20);
  EXPECT_EQ(log.find(secret), std::string::npos);
  EXPECT_NE(log.find("Backup verificato e salvato: backups/" + name), std::string::npos) << log;
}

// A stopped stack: the database is started alone for the backup and
// stopped again afterwards.
TEST_F(Backups, AStoppedDatabaseIsStartedAloneAndStoppedAgain) {
  docker.output("ps", "");
  ASSERT_FALSE(backUp().empty());
  std::vector<std::string> args = docker.callArgs();
  auto up = std::find(args.begin(), args.end(), "compose up -d --wait postgres");
  auto dump = std::find_if(args.begin(), args.end(), [](const std::string& a) { return a.find("pg_dump") != a.npos; });
  auto stop = std::find(args.begin(), args.end(), "compose stop postgres");
  ASSERT_NE(up, args.end());
  ASSERT_NE(stop, args.end());
  EXPECT_LT(up, dump);
  EXPECT_LT(dump, stop);
}

// A failing dump, and too little disk, leave no file behind and say why.
TEST_F(Backups, AFailedBackupLeavesNothingAndSaysWhy) {
  // The page is told in Italian; what the program said, exit status and
  // all, is in the log's one "errore:" line.
  struct failure {
    std::string key, out, err;
    int exit;
    std::string expected, logged;
  };
  for (const failure& f : {
           failure{"dump", "PGDMP partial", "pg_dump: error: query failed: server closed the connection\n", 1,
                   "backup non riuscito: la copia del database non è riuscita",
                   "errore: impossibile leggere database.dump: "},
           failure{"psql", "99999999999999999\n", "", 0, "spazio su disco insufficiente per il backup",
                   "errore: backup non riuscito: spazio su disco insufficiente"},
           failure{"psql", "", "service \"postgres\" is not running\n", 1,
                   "backup non riuscito: il database non ha detto quanto è grande",
                   "errore: docker compose exec: exit status 1: service \"postgres\" is not running"},
           failure{"restorelist", "", "pg_restore: error: input file does not appear to be a valid archive\n", 1,
                   "backup non riuscito: la copia del database non è riuscita",
                   "l'indice del dump non si rilegge (pg_restore --list): exit status 1: pg_restore: error: input "
                   "file does not appear to be a valid archive"},
       }) {
    docker.output(f.key, f.out);
    docker.errors(f.key, f.err);
    docker.exitWith(f.key, f.exit);
    ASSERT_EQ(postJSON(installer, "/api/backup", "{}")->status, 202);
    nlohmann::json end = endedRun(installer);
    EXPECT_EQ(end.value("phase", ""), "error");
    std::string error = end.value("error", ""), log = end.value("log", "");
    EXPECT_NE(error.find(f.expected), std::string::npos) << error;
    EXPECT_EQ(error.find("exit status"), std::string::npos) << error;
    EXPECT_NE(log.find(f.logged), std::string::npos) << log;
    EXPECT_EQ(occurrences(log, "errore:"), 1) << log;
    EXPECT_EQ(answerDocument(installer, "/api/backups")["backups"].size(), 0u);
    docker.reset(f.key);
    // Nothing left behind, not even a temporary file.
    EXPECT_EQ(entries(backups()), std::vector<std::string>{}) << f.key;
  }
}

TEST_F(Backups, RestoreRoutesCheckWhatTheyAreAsked) {
  std::string name = backUp();
  ASSERT_FALSE(name.empty());
  struct refusal {
    std::string body;
    int status;
  };
  for (const refusal& r : {
           refusal{"", 400},
           refusal{R"({"name":")" + name + R"("})", 400},
           refusal{R"({"name":")" + name + R"(","confirm":false})", 400},
           refusal{R"({"name":")" + name + R"(","confirm":"yes"})", 400},
           refusal{R"({"name":"vemra-backup-1999-01-01-000000.tar","confirm":true})", 404},
           refusal{R"({"name":"../backups/)" + name + R"(","confirm":true})", 404},
           refusal{R"({"name":")" + backups() + "/" + name + R"(","confirm":true})", 404},
       }) {
    httpResult res = postJSON(installer, "/api/restore", r.body);
    EXPECT_EQ(res->status, r.status) << r.body;
  }
  EXPECT_EQ(installer.client()->get("/api/restore")->status, 405);
  EXPECT_EQ(installer.client()->post("/api/backup", "{}", "application/json", {{"Sec-Fetch-Site", "cross-site"}})->status,
            403);
}

// A restore from the list: the current data is backed up first, backend and
// frontend stop, the dump and the CA archive stream into the restore
// commands, and the stack starts again.
TEST_F(Backups, ARestoreStreamsTheBackupIntoTheDatabaseAndTheVolume) {
  std::string name = backUp();
  ASSERT_FALSE(name.empty());
  ASSERT_EQ(postJSON(installer, "/api/restore", R"({"name":")" + name + R"(","confirm":true})")->status, 202);
  nlohmann::json end = endedRun(installer);
  ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
  EXPECT_EQ(end["action"], "restore");
  EXPECT_EQ(end["outcome"], "restored");
  std::vector<std::string> steps;
  for (const auto& s : end["steps"]) steps.push_back(s["id"].get<std::string>());
  EXPECT_EQ(steps, (std::vector<std::string>{"verify", "backup", "stop", "restore", "start", "ready"}));

  EXPECT_EQ(readFile(docker.dir() + "/stdin.pgrestore"), "PGDMP fake dump of vemra\n");
  EXPECT_EQ(readFile(docker.dir() + "/stdin.volumeuntar"), "fake tar of the CA volume\n");
  EXPECT_EQ(readFile(docker.dir() + "/word.volumeuntar"), "commit\n") << "the CA was never put in place";
  std::vector<std::string> args = docker.callArgs();
  auto stop = std::find(args.begin(), args.end(), "compose stop backend frontend");
  auto restore = std::find(args.begin(), args.end(),
                           "compose exec -T postgres pg_restore --single-transaction --exit-on-error --no-owner "
                           "--no-privileges -U vemra -d vemra_vemra_restore");
  auto swap = std::find_if(args.begin(), args.end(),
                           [](const std::string& a) { return a.find("RENAME TO \"vemra\"") != a.npos; });
  ASSERT_NE(stop, args.end());
  ASSERT_NE(restore, args.end());
  ASSERT_NE(swap, args.end());
  EXPECT_LT(stop, restore);
  EXPECT_LT(restore, swap);
  EXPECT_EQ(std::count(args.begin(), args.end(), "compose up -d"), 2);  // the install's, and the restore's
  // The database put aside goes while the restored stack starts, once
  // `up -d` is done with the containers.
  auto up = std::find(args.rbegin(), args.rend(), "compose up -d");
  auto drop = std::find_if(args.rbegin(), args.rend(), [](const std::string& a) {
    return a.find("-c DROP DATABASE IF EXISTS \"vemra_vemra_replaced\" WITH (FORCE)") != a.npos && a.find("RENAME") == a.npos;
  });
  ASSERT_NE(drop, args.rend()) << "the replaced database was never dropped";
  EXPECT_LT(drop, up) << "the replaced database was dropped before the stack started";
  // The backup taken first is in the list beside the restored one.
  EXPECT_EQ(answerDocument(installer, "/api/backups")["backups"].size(), 2u);
}

// The CA archive is unpacked while the database is restored, and put in
// place only once the database came back whole: a restore that fails leaves
// the CA as it was, throws the new database away and swaps nothing.
TEST_F(Backups, AFailedDatabaseRestoreLeavesTheCertificateAuthorityAsItWas) {
  std::string name = backUp();
  ASSERT_FALSE(name.empty());
  docker.errors("pgrestore", "pg_restore: error: could not execute query: ERROR:  out of disk space\n");
  docker.exitWith("pgrestore", 1);
  ASSERT_EQ(postJSON(installer, "/api/restore", R"({"name":")" + name + R"(","confirm":true})")->status, 202);
  nlohmann::json end = endedRun(installer);
  ASSERT_EQ(end.value("phase", ""), "error") << end.dump();
  EXPECT_NE(end.value("error", "").find("Ripristino del database non riuscito."), std::string::npos) << end.dump();
  // What pg_restore said, exit status and all, is for the log.
  EXPECT_EQ(end.value("error", "").find("exit status"), std::string::npos) << end.dump();
  EXPECT_EQ(end["outcome"], "failed");
  EXPECT_NE(end.value("log", "").find("pg_restore"), std::string::npos) << end.dump();
  EXPECT_NE(end.value("log", "").find("exit status 1"), std::string::npos) << end.dump();
  EXPECT_NE(end.value("error", "").find("I dati attuali non sono stati toccati."), std::string::npos) << end.dump();
  EXPECT_EQ(readFile(docker.dir() + "/stdin.volumeuntar"), "fake tar of the CA volume\n");
  EXPECT_EQ(readFile(docker.dir() + "/word.volumeuntar"), "\n") << "the CA container was told to go on";
  EXPECT_TRUE(nothingSwappedAndRestoredDatabaseDropped(docker.callArgs()));
}

// Backend and frontend, stopped for a restore that then fails, are started
// again on the data left in place; the page is told whether they run, and
// the log holds one "errore:" line.
TEST_F(Backups, AFailedRestoreStartsBackendAndFrontendAgain) {
  std::string name = backUp();
  ASSERT_FALSE(name.empty());
  struct restart {
    int upExit;
    std::string said;
  };
  for (const restart& r : {restart{0, "vemra è di nuovo in funzione con questi dati."},
                           restart{1, "Backend e frontend però non ripartono: «Avvia» li rimette in funzione."}}) {
    docker.exitWith("pgrestore", 1);
    size_t before = docker.callArgs().size();
    docker.exitWith("up", r.upExit);
    ASSERT_EQ(postJSON(installer, "/api/restore", R"({"name":")" + name + R"(","confirm":true})")->status, 202);
    nlohmann::json end = endedRun(installer);
    docker.reset("up");
    ASSERT_EQ(end.value("phase", ""), "error") << end.dump();
    std::string error = end.value("error", ""), log = end.value("log", "");
    EXPECT_NE(error.find(r.said), std::string::npos) << error;
    EXPECT_EQ(error.find("exit status"), std::string::npos) << error;
    EXPECT_EQ(occurrences(log, "errore:"), 1) << log;
    std::vector<std::string> calls = docker.callArgs();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
    auto stopped = std::find(calls.begin(), calls.end(), "compose stop backend frontend");
    ASSERT_NE(stopped, calls.end());
    EXPECT_NE(std::find(stopped, calls.end(), "compose up -d"), calls.end()) << "not started again";
  }
}

// The CA counts as put in place only once its container says so: one that
// takes the word to go on but cannot swap the files fails the restore
// before the database is swapped, and the new database is thrown away.
TEST_F(Backups, ACertificateAuthorityNotPutInPlaceStopsTheRestoreBeforeTheSwap) {
  std::string name = backUp();
  ASSERT_FALSE(name.empty());
  writeFile(docker.dir() + "/volumeuntar.sh",
            "size=$(printf '%s' \"$*\" | sed -n 's/.*head -c \\([0-9]*\\).*/\\1/p')\n"
            "head -c \"$size\" > /dev/null\n"
            "echo unpacked\n"
            "read -r word\n"
            "echo \"mv: cannot move 'ca.pem' to '/data/ca.pem': No space left on device\" >&2\n"
            "exit 1\n");
  ASSERT_EQ(postJSON(installer, "/api/restore", R"({"name":")" + name + R"(","confirm":true})")->status, 202);
  nlohmann::json end = endedRun(installer);
  ASSERT_EQ(end.value("phase", ""), "error") << end.dump();
  EXPECT_EQ(end.value("failedStep", ""), "restore");
  std::string error = end.value("error", "");
  EXPECT_NE(error.find("Ripristino dell'autorità di certificazione non riuscito."), std::string::npos) << error;
  EXPECT_NE(end.value("log", "").find("No space left on device"), std::string::npos) << end.dump();
  EXPECT_TRUE(nothingSwappedAndRestoredDatabaseDropped(docker.callArgs()));
}

// A file cut short is not even listed (its manifest promises more than it
// holds), so it cannot be asked for; one with a byte changed is listed but
// refused before anything is touched.
TEST_F(Backups, ATruncatedOrAlteredBackupIsRefusedAndNothingChanges) {
  docker.output("dump", "PGDMP" + std::string(20000, 'd'));
  std::string name = backUp();
  ASSERT_FALSE(name.empty());
  std::string bytes = readFile(backups() + "/" + name);
  std::string altered = bytes;
  altered[64 * 1024 + 1024 + 100] ^= 0x01;  // in the dump's bytes, after the manifest
  writeFile(backups() + "/vemra-backup-2000-01-01-000000.tar", bytes.substr(0, bytes.size() / 2), 0600);
  writeFile(backups() + "/vemra-backup-2000-01-01-000001.tar", altered, 0600);
  // Whole and unaltered, but with nothing a restore could bring back.
  writeFile(backups() + "/vemra-backup-2000-01-01-000002.tar", onlySettings(), 0600);
  EXPECT_EQ(answerDocument(installer, "/api/backups")["backups"].size(), 3u);
  EXPECT_EQ(postJSON(installer, "/api/restore", R"({"name":"vemra-backup-2000-01-01-000000.tar","confirm":true})")->status,
            404);
  struct refused {
    std::string name, reason;
  };
  for (const refused& r : {refused{"vemra-backup-2000-01-01-000001.tar", "danneggiato"},
                           refused{"vemra-backup-2000-01-01-000002.tar", "non contiene database.dump"}}) {
    size_t callsBefore = docker.callArgs().size();
    httpResult res = postJSON(installer, "/api/restore", R"({"name":")" + r.name + R"(","confirm":true})");
    ASSERT_EQ(res->status, 202) << res->body;
    nlohmann::json end = endedRun(installer);
    EXPECT_EQ(end.value("phase", ""), "error");
    EXPECT_EQ(end.value("failedStep", ""), "verify");
    std::string error = end.value("error", "");
    EXPECT_NE(error.find(r.reason), std::string::npos) << error;
    EXPECT_NE(error.find("I dati attuali non sono stati toccati"), std::string::npos) << error;
    // Only the check for data to back up ran: no backup, no stop, no restore.
    std::vector<std::string> calls = docker.callArgs();
    for (size_t i = callsBefore; i < calls.size(); ++i)
      EXPECT_TRUE(calls[i].rfind("compose config", 0) == 0 || calls[i].rfind("volume inspect", 0) == 0) << calls[i];
  }
}

// On a new computer: the folder is empty but for the backup; the restore
// writes the backup's .env (0600) and templates, and brings the data back.
TEST(NewComputer, ARestoreIntoAnEmptyFolderWritesTheSettingsFromTheBackup) {
  fakeDocker oldDocker;
  installerProcess old(oldDocker);
  ASSERT_NO_FATAL_FAILURE(installStack(old));
  ASSERT_EQ(postJSON(old, "/api/backup", "{}")->status, 202);
  ASSERT_EQ(endedRun(old).value("phase", ""), "done");
  std::string name = answerDocument(old, "/api/backups")["backups"][0]["name"];

  fakeDocker docker;
  docker.exitWith("volume", 1);  // no data volume here yet
  installerProcess fresh(docker);
  std::string work = fresh.workDir();
  ASSERT_EQ(system(("mkdir -p -m 0700 '" + work + "/backups'").c_str()), 0);
  writeFile(work + "/backups/" + name, readFile(old.workDir() + "/backups/" + name), 0600);

  ASSERT_EQ(postJSON(fresh, "/api/restore", R"({"name":")" + name + R"(","confirm":true})")->status, 202);
  nlohmann::json end = endedRun(fresh);
  ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
  std::vector<std::string> steps;
  for (const auto& s : end["steps"]) steps.push_back(s["id"].get<std::string>());
  EXPECT_EQ(steps, (std::vector<std::string>{"verify", "stop", "restore", "start", "ready"}));
  for (const char* file : {".env", "docker-compose.yml", "Caddyfile"})
    EXPECT_EQ(readFile(work + "/" + file), readFile(old.workDir() + "/" + file)) << file;
  EXPECT_EQ(fileMode(work + "/.env"), 0600);
  // The volume is made as Compose makes it, before the archive goes in.
  EXPECT_TRUE(called(docker, "volume create --label com.docker.compose.project=vemra --label "
                             "com.docker.compose.volume=vemra_ca_data vemra_vemra_ca_data"));
  EXPECT_EQ(readFile(docker.dir() + "/stdin.volumeuntar"), "fake tar of the CA volume\n");
}

// A backup file uploaded from the page: kept in the list once it verifies,
// then restored. One that fails verification, or is no backup at all, is
// refused with its reason, and neither the folder nor the data change.
TEST_F(Backups, AnUploadedBackupIsVerifiedKeptAndRestored) {
  std::string name = backUp();
  ASSERT_FALSE(name.empty());
  std::string bytes = readFile(backups() + "/" + name);
  std::string altered = bytes;
  altered[66 * 1024 + 10] ^= 0x20;  // in the dump's bytes
  int runBefore = progress(installer).value("run", 0);

  struct refused {
    std::string body, reason;
  };
  for (const refused& r : {refused{altered, "danneggiato"}, refused{bytes.substr(0, bytes.size() - 3000), "incompleto"},
                           refused{"just some text, not a backup", "Il file non è un backup utilizzabile"},
                           refused{onlySettings(), "il backup caricato non contiene database.dump"},
                           refused{"", "Nessun file ricevuto"}}) {
    httpResult res = installer.client()->post("/api/restore/upload", r.body, "application/octet-stream");
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 400) << res->body;
    EXPECT_NE(res->body.find(r.reason), std::string::npos) << res->body;
    EXPECT_NE(res->body.find("Nulla è stato cambiato."), std::string::npos) << res->body;
    // The file is named as the one uploaded, not by the temporary name it
    // had here, which is gone.
    EXPECT_EQ(res->body.find(".tmp-"), std::string::npos) << res->body;
    EXPECT_EQ(entries(backups()), std::vector<std::string>{name});
  }
  EXPECT_EQ(progress(installer).value("run", 0), runBefore);

  httpResult res = installer.client()->post("/api/restore/upload", bytes, "application/octet-stream");
  ASSERT_TRUE(res) << res.error();
  ASSERT_EQ(res->status, 202) << res->body;
  nlohmann::json end = endedRun(installer);
  ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
  EXPECT_EQ(end["action"], "restore");
  // The original, the uploaded copy, and the backup taken before the restore.
  nlohmann::json list = answerDocument(installer, "/api/backups");
  EXPECT_EQ(list["backups"].size(), 3u);
  for (const auto& b : list["backups"]) EXPECT_EQ(fileMode(backups() + "/" + b["name"].get<std::string>()), 0600);
  EXPECT_EQ(readFile(docker.dir() + "/stdin.pgrestore"), "PGDMP fake dump of vemra\n");

  // While a run is under way an upload is refused at once.
  docker.delay("dump", 2);
  ASSERT_EQ(postJSON(installer, "/api/backup", "{}")->status, 202);
  httpResult busy = installer.client()->post("/api/restore/upload", bytes, "application/octet-stream");
  ASSERT_TRUE(busy) << busy.error();
  EXPECT_EQ(busy->status, 409);
  EXPECT_EQ(busy->body, "Un backup è già in corso.\n");
  EXPECT_EQ(endedRun(installer).value("phase", ""), "done");
}

// One run at a time: a backup asked for while another run is under way is
// refused with the name of what runs.
TEST_F(Backups, ABackupWhileARunIsUnderWayIsRefused) {
  docker.delay("dump", 2);
  ASSERT_EQ(postJSON(installer, "/api/backup", "{}")->status, 202);
  httpResult second = postJSON(installer, "/api/backup", "{}");
  EXPECT_EQ(second->status, 409);
  EXPECT_EQ(second->body, "Un backup è già in corso.\n");
  EXPECT_EQ(endedRun(installer).value("phase", ""), "done");
}

}  // namespace

namespace {

// An installer killed in the middle of an upload leaves its partial file;
// the next one to start on the folder removes it (and nothing else).
TEST(KilledMidUpload, ThePartialFileIsRemovedWhenTheInstallerStartsAgain) {
  fakeDocker docker;
  tempDir config;
  installerProcess::options opts;
  opts.extraEnv["XDG_CONFIG_HOME"] = config.path();
  std::string folder = config / "vemra/backups";
  auto partials = [&] {
    std::vector<std::string> found;
    if (!fileExists(folder)) return found;
    for (const std::string& name : entries(folder))
      if (name.starts_with(".")) found.push_back(name);
    return found;
  };
  {
    installerProcess first(docker, opts);
    int fd = connectLoopback(first.port());
    ASSERT_GE(fd, 0);
    std::string head = "POST /api/restore/upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(first.port()) +
                       "\r\nContent-Type: application/octet-stream\r\nContent-Length: 10000000\r\n\r\n";
    ASSERT_TRUE(sendAll(fd, head + std::string(300000, 'x')));
    ASSERT_TRUE(eventually([&] { return !partials().empty(); }));
    first.kill(SIGKILL);
    first.wait();
    close(fd);
  }
  ASSERT_EQ(partials().size(), 1u);
  writeFile(folder + "/notes.txt", "kept\n");
  installerProcess second(docker, opts);
  EXPECT_TRUE(partials().empty()) << ::testing::PrintToString(partials());
  EXPECT_EQ(entries(folder), std::vector<std::string>{"notes.txt"});
}

}  // namespace
