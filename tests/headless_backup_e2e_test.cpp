// "vemra-installer --backup", as the system's scheduler runs it: one
// automatic backup with no server, its outcome in the exit status, one line
// on standard error when it failed, and its record for the page; the
// folder's lock keeps it and the page's runs apart.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using namespace testing_support;

// An installer whose folder the fake docker has installed into.
class Headless : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(installStack(page));
  }
  nlohmann::json record() const {
    return nlohmann::json::parse(readFile(page.workDir() + "/automatic-backup.json"), nullptr, false);
  }
  fakeDocker docker;
  installerProcess page{docker};
};

TEST_F(Headless, TakesAnAutomaticBackupAndRecordsIt) {
  auto run = headlessBackup(docker, page);
  EXPECT_EQ(run->wait(), 0) << run->standardError();
  EXPECT_EQ(run->standardError(), "");
  EXPECT_EQ(run->standardOutput(), "");
  nlohmann::json list = answerDocument(page, "/api/backups");
  ASSERT_EQ(list["backups"].size(), 1u) << list.dump();
  EXPECT_EQ(list["backups"][0]["kind"], "automatic");
  nlohmann::json r = record();
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["name"], list["backups"][0]["name"]);
  EXPECT_NE(r["log"].get<std::string>().find("Backup verificato e salvato"), std::string::npos) << r["log"];
  EXPECT_EQ(fileMode(page.workDir() + "/automatic-backup.json"), 0600);
  // Nothing holds the folder afterwards: the page's next run is taken.
  EXPECT_EQ(postJSON(page, "/api/backup")->status, 202);
}

TEST_F(Headless, AFailedBackupSaysWhyOnOneLineAndInItsRecord) {
  docker.errors("dump", "pg_dump: error: connection to server failed\n");
  docker.exitWith("dump", 1);
  auto run = headlessBackup(docker, page);
  EXPECT_EQ(run->wait(), 1);
  std::string said = run->standardError();
  EXPECT_EQ(lines(said).size(), 1u) << said;
  EXPECT_EQ(said.rfind("Backup automatico: backup non riuscito: la copia del database non è riuscita", 0), 0u) << said;
  EXPECT_EQ(answerDocument(page, "/api/backups")["backups"].size(), 0u);
  nlohmann::json r = record();
  EXPECT_EQ(r["ok"], false);
  EXPECT_NE(r["log"].get<std::string>().find("connection to server failed"), std::string::npos) << r["log"];
}

TEST(HeadlessWithoutInstallation, SaysThereIsNothingToSave) {
  fakeDocker docker;
  installerProcess page(docker);
  auto run = headlessBackup(docker, page);
  EXPECT_EQ(run->wait(), 2);
  EXPECT_NE(run->standardError().find("non c'è un'installazione di vemra"), std::string::npos) << run->standardError();
  EXPECT_FALSE(fileExists(page.workDir() + "/automatic-backup.json"));
}

// A page's run under way holds the folder: the headless backup waits for
// it within its bound, then gives up saying what runs.
TEST_F(Headless, GivesUpAfterItsWaitWhileThePagesRunHoldsTheFolder) {
  docker.hang("dump");
  ASSERT_EQ(postJSON(page, "/api/backup")->status, 202);
  auto run = headlessBackup(docker, page, "lockWait=300");
  EXPECT_EQ(run->wait(), 3);
  std::string said = run->standardError();
  EXPECT_EQ(lines(said).size(), 1u) << said;
  EXPECT_NE(said.find("il backup è ancora in corso"), std::string::npos) << said;
}

// While a headless backup runs, the page's installer takes no run, and says
// which one is under way.
TEST_F(Headless, ThePageTakesNoRunWhileItRuns) {
  docker.hang("dump");
  auto run = headlessBackup(docker, page);
  ASSERT_TRUE(eventually([&] {
    for (const std::string& call : docker.callArgs())
      if (call.find("pg_dump") != std::string::npos) return true;
    return false;
  }));
  for (const char* path : {"/api/backup", "/api/stack/stop", "/api/install"}) {
    httpResult res = postJSON(page, path);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 409) << path << ": " << res->body;
    EXPECT_EQ(res->body, "Un backup è già in corso.\n") << path;
  }
  run->kill(SIGKILL);
  run->wait();
  // The system let the lock go with the process.
  docker.reset("dump");
  EXPECT_EQ(postJSON(page, "/api/backup")->status, 202);
}

}  // namespace
