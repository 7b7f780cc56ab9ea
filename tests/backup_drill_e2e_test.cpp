// The restore drill after each automatic backup ("vemra-installer
// --backup"), as the real installer runs it against the fake docker: its
// outcome in the exit status, the run's record and the list of backups,
// and the throwaway database dropped whatever happened.
#include <gtest/gtest.h>

#include <functional>

#include "test_support.h"

namespace {

using namespace testing_support;

// The throwaway database a call made, from its "CREATE DATABASE"; "".
std::string throwawayCreated(const std::string& call) {
  const std::string marker = "CREATE DATABASE \"";
  size_t at = call.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  return call.substr(at, call.find('"', at) - at);
}

struct drillCase {
  const char* label;
  std::function<void(fakeDocker&)> arrange;
  std::string limits;
  int status;               // the headless command's exit status
  bool verified;            // the list says when it passed
  std::string drillError;   // what the list says failed, its beginning
  std::string drillSkipped; // why it was skipped, its beginning
  std::string logged;       // a line of the run's log
  bool restored;            // the throwaway database was made (and must go)
};

TEST(BackupDrill, EachOutcomeIsRecordedShownAndLeavesNoThrowawayDatabase) {
  const std::vector<drillCase> cases = {
      {"passes", [](fakeDocker&) {}, "", 0, true, "", "", "Prova di ripristino: 1 tabella e 2 righe, come nel dump.",
       true},
      {"a count differs",
       [](fakeDocker& d) { d.output("rowcount", std::string("public.items\0" "1\0", 15)); },
       "", 4, false, "il database ripristinato non è uguale al dump: public.items ha 1 riga invece di 2", "",
       "Prova di ripristino non riuscita", true},
      {"pg_restore fails",
       [](fakeDocker& d) {
         d.errors("pgrestore", "pg_restore: error: could not read from input file: end of file\n");
         d.exitWith("pgrestore", 1);
       },
       "", 4, false, "il dump non si ripristina", "", "could not read from input file", true},
      {"no room for the copy",
       [](fakeDocker& d) {
         d.output("datadf", "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                            "overlay 102687672 102687000 672 100% /var/lib/postgresql/data\n");
       },
       "", 0, false, "", "nello spazio di Docker non c'è posto per una copia di prova del database",
       "Prova di ripristino non fatta", false},
      {"pg_restore hangs",
       [](fakeDocker& d) { d.hang("pgrestore"); }, "restore=3000", 4, false, "il dump non si ripristina", "",
       "Docker non risponde", true},
  };
  for (const drillCase& c : cases) {
    SCOPED_TRACE(c.label);
    fakeDocker docker;
    installerProcess page(docker);
    ASSERT_NO_FATAL_FAILURE(installStack(page));
    c.arrange(docker);
    size_t before = docker.callArgs().size();

    auto run = headlessBackup(docker, page, c.limits);
    EXPECT_EQ(run->wait(), c.status) << run->standardError();
    std::string said = run->standardError();
    if (c.status == 0) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_EQ(lines(said).size(), 1u) << said;
      EXPECT_EQ(said.rfind("Backup automatico fatto (vemra-backup-", 0), 0u) << said;
      EXPECT_NE(said.find("ma la prova di ripristino non è riuscita: " + c.drillError), std::string::npos) << said;
    }

    // The backup stays, with its drill.
    nlohmann::json list = answerDocument(page, "/api/backups");
    ASSERT_EQ(list["backups"].size(), 1u) << list.dump();
    const nlohmann::json& b = list["backups"][0];
    EXPECT_EQ(b["verified"].is_string(), c.verified) << b.dump();
    if (c.verified) EXPECT_EQ(b["verified"].get<std::string>().size(), std::string("2026-12-15T14:30:05Z").size());
    EXPECT_EQ(b["drillError"].get<std::string>().rfind(c.drillError, 0), 0u) << b.dump();
    EXPECT_EQ(b["drillError"] == "", c.drillError.empty()) << b.dump();
    EXPECT_EQ(b["drillSkipped"].get<std::string>().rfind(c.drillSkipped, 0), 0u) << b.dump();
    EXPECT_EQ(b["drillSkipped"] == "", c.drillSkipped.empty()) << b.dump();

    nlohmann::json record =
        nlohmann::json::parse(readFile(page.workDir() + "/automatic-backup.json"), nullptr, false);
    EXPECT_EQ(record["ok"], true);
    EXPECT_EQ(record["drill"]["outcome"], c.verified ? "passed" : !c.drillError.empty() ? "failed" : "skipped");
    EXPECT_NE(record["log"].get<std::string>().find(c.logged), std::string::npos) << record["log"];

    // The throwaway database was restored into and dropped afterwards;
    // the user's database was never the target.
    std::vector<std::string> calls = docker.callArgs();
    std::string throwaway;
    size_t created = 0, restoredInto = 0, dropped = 0;
    for (size_t i = before; i < calls.size(); ++i) {
      if (std::string made = throwawayCreated(calls[i]); !made.empty()) {
        throwaway = made;
        created = i;
      }
      if (throwaway.empty()) continue;
      if (calls[i].find("pg_restore --single-transaction") != std::string::npos &&
          calls[i].ends_with(" -d " + throwaway))
        restoredInto = i;
      if (calls[i].find("DROP DATABASE IF EXISTS \"" + throwaway + "\" WITH (FORCE)") != std::string::npos) dropped = i;
    }
    if (!c.restored) {
      EXPECT_EQ(throwaway, "");
      continue;
    }
    ASSERT_NE(throwaway, "");
    EXPECT_EQ(throwaway.rfind("vemra_vemra_drill_", 0), 0u) << throwaway;
    EXPECT_GT(restoredInto, created);
    EXPECT_GT(dropped, restoredInto);
  }
}

// A drill cut short (the installer killed) leaves its throwaway database:
// the next drill drops it before it makes its own.
TEST(BackupDrill, DropsTheThrowawayDatabaseOfADrillCutShort) {
  fakeDocker docker;
  installerProcess page(docker);
  ASSERT_NO_FATAL_FAILURE(installStack(page));
  const std::string left = "vemra_vemra_drill_00112233aabbccdd";
  docker.output("drillleftovers", left + std::string(1, '\0'));
  auto run = headlessBackup(docker, page, "");
  EXPECT_EQ(run->wait(), 0) << run->standardError();
  std::vector<std::string> calls = docker.callArgs();
  auto at = [&](const std::string& part) {
    for (size_t i = 0; i < calls.size(); ++i)
      if (calls[i].find(part) != std::string::npos) return i;
    return calls.size();
  };
  size_t dropped = at("DROP DATABASE IF EXISTS \"" + left + "\" WITH (FORCE)");
  ASSERT_LT(dropped, calls.size());
  EXPECT_LT(dropped, at("CREATE DATABASE \"vemra_vemra_drill_"));
  nlohmann::json record = nlohmann::json::parse(readFile(page.workDir() + "/automatic-backup.json"), nullptr, false);
  EXPECT_NE(record["log"].get<std::string>().find("Eliminato il database di prova " + left), std::string::npos)
      << record["log"];
}

}  // namespace
