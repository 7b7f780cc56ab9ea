// What the user hears of the automatic backups: a scheduled run that fails,
// or whose restore drill fails, says so in a desktop notification, as no one
// may be looking at the page, and the manage view shows it (the schedule's
// "alerts") until a later run goes well.
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using namespace testing_support;

class BackupAlert : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(installStack(page));
  }
  nlohmann::json alerts() const { return answerDocument(page, "/api/schedule")["alerts"]; }
  // The notification a scheduled run showed for the line it said.
  static std::string notification(const std::string& said) {
    return "--- notify-send\n--app-name=vemra installer\n--\nBackup di vemra\n" + said;
  }
  fakeDocker docker;
  installerProcess page{docker};
};

// The alert stays until a backup answers it: here the next scheduled one
// (a "Backup ora" would as well).
TEST_F(BackupAlert, AFailedRunNotifiesAndIsShownUntilAGoodOne) {
  docker.errors("dump", "pg_dump: error: connection to server failed\n");
  docker.exitWith("dump", 1);
  auto failed = headlessBackup(docker, page);
  ASSERT_EQ(failed->wait(), 1);
  EXPECT_EQ(failed->desktopLog(), notification(failed->standardError()));
  nlohmann::json shown = alerts();
  ASSERT_EQ(shown.size(), 1u) << shown.dump();
  EXPECT_EQ(shown[0]["kind"], "backupFailed");
  EXPECT_NE(shown[0]["message"].get<std::string>().find("la copia del database non è riuscita"), std::string::npos)
      << shown.dump();

  docker.reset("dump");
  auto good = headlessBackup(docker, page);
  ASSERT_EQ(good->wait(), 0) << good->standardError();
  EXPECT_EQ(good->desktopLog(), "");
  EXPECT_EQ(alerts(), nlohmann::json::array());
}

TEST_F(BackupAlert, AFailedDrillNotifiesWithItsReason) {
  docker.output("rowcount", std::string("public.items\0" "1\0", 15));
  auto run = headlessBackup(docker, page);
  ASSERT_EQ(run->wait(), 4);
  EXPECT_EQ(run->desktopLog(), notification(run->standardError()));
  nlohmann::json shown = alerts();
  ASSERT_EQ(shown.size(), 1u) << shown.dump();
  EXPECT_EQ(shown[0]["kind"], "drillFailed");
  EXPECT_NE(shown[0]["message"].get<std::string>().find("public.items ha 1 riga invece di 2"), std::string::npos) << shown[0]["message"];
}

}  // namespace
