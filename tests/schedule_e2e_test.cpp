// The schedule of automatic backups through /api/schedule: stored in the
// configuration folder, and the system scheduler's job written, enabled
// and removed to match; what cannot be done (a bad time or passphrase, a
// second copy's folder that is not there) is refused with nothing changed;
// an uninstall turns the job off.
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using namespace testing_support;

// Reads the link itself, so it works even if the target is gone. readlink adds no terminating
// zero, hence the explicit length; it returns -1 for a missing path or one that is not a link,
// which gives an empty string here.
std::string linkTarget(const std::string& path) {
  char target[4096];
  ssize_t n = readlink(path.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// Each test gets its own installer with the stack already installed, since a schedule cannot be
// turned on without an installation.
class Schedule : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper only leaves that helper. The macro passes it on to SetUp,
    // and the test body is then not run on a half-made installation.
    ASSERT_NO_FATAL_FAILURE(installStack(installer));
  }
  std::string units() const { return installer.home() + "/.config/systemd/user"; }
  // systemd treats a timer as enabled through this link, so the tests can check that without
  // asking systemctl.
  std::string timerLink() const { return units() + "/timers.target.wants/vemra-backup.timer"; }
  // True if even one piece is left, so expecting false demands that the service, the timer and the
  // link are all gone. The link is read rather than followed, to catch one that dangles.
  bool jobFilesExist() const {
    return fileExists(units() + "/vemra-backup.service") || fileExists(units() + "/vemra-backup.timer") ||
           !linkTarget(timerLink()).empty();
  }
  // Must be declared before the installer, which is built from it: members are constructed in this
  // order and destroyed in reverse.
  fakeDocker docker;
  installerProcess installer{docker};
};

TEST_F(Schedule, TurningItOnWritesTheJobAndOffRemovesIt) {
  // Asked before anything is stored, so these are the defaults.
  nlohmann::json first = answerDocument(installer, "/api/schedule");
  EXPECT_EQ(first["enabled"], false);
  EXPECT_EQ(first["time"], "03:00");
  EXPECT_EQ(first["scheduler"], "systemd");
  EXPECT_TRUE(first["last"].is_null());

  httpResult on = postJSON(installer, "/api/schedule", R"({"enabled":true,"time":"04:30"})");
  ASSERT_TRUE(on) << on.error();
  ASSERT_EQ(on->status, 200) << on->body;
  nlohmann::json doc = nlohmann::json::parse(on->body);
  EXPECT_EQ(doc["enabled"], true);
  EXPECT_NE(doc["said"].get<std::string>().find("04:30"), std::string::npos) << doc["said"];
  std::string service = readFile(units() + "/vemra-backup.service");
  EXPECT_NE(service.find(VEMRA_INSTALLER_BINARY), std::string::npos) << service;
  EXPECT_NE(service.find("--backup"), std::string::npos) << service;
  std::string timer = readFile(units() + "/vemra-backup.timer");
  EXPECT_NE(timer.find("04:30"), std::string::npos) << timer;
  // With Persistent=true systemd makes up for a run missed while the machine was off.
  EXPECT_NE(timer.find("Persistent=true"), std::string::npos) << timer;
  EXPECT_EQ(linkTarget(timerLink()), units() + "/vemra-backup.timer");
  EXPECT_EQ(answerDocument(installer, "/api/schedule")["enabled"], true);
  // Readable and writable by the owner only; the schedule can be given a passphrase.
  EXPECT_EQ(fileMode(installer.workDir() + "/backup-schedule.json"), 0600);

  // A new time replaces the old in the timer.
  ASSERT_EQ(postJSON(installer, "/api/schedule", R"({"time":"22:15"})")->status, 200);
  EXPECT_NE(readFile(units() + "/vemra-backup.timer").find("22:15"), std::string::npos);

  httpResult off = postJSON(installer, "/api/schedule", R"({"enabled":false})");
  ASSERT_EQ(off->status, 200) << off->body;
  EXPECT_FALSE(jobFilesExist());
  nlohmann::json after = answerDocument(installer, "/api/schedule");
  EXPECT_EQ(after["enabled"], false);
  // Turning the job off keeps the chosen time, 22:15, instead of going back to 03:00.
  EXPECT_EQ(after["time"], "22:15");
}

TEST_F(Schedule, WhatCannotBeDoneIsRefusedWithNothingChanged) {
  struct refusal {
    std::string body, field;
  };
  // A path in the test's own home that is never created, like an external disk that is not
  // connected.
  const std::string absent = installer.home() + "/disco-scollegato";
  // Each body asks for the job to be on and has one thing wrong. All go to the same installer, so
  // anything left by one refusal would also show in the next checks.
  for (const refusal& r : {refusal{R"({"enabled":true,"time":"25:00"})", "time"},
                           refusal{R"({"enabled":true,"encrypted":true,"passphrase":"corta"})", "passphrase"},
                           refusal{R"({"enabled":true,"copyTo":")" + absent + R"("})", "copyTo"},
                           refusal{R"({"enabled":"yes"})", "enabled"}}) {
    httpResult res = postJSON(installer, "/api/schedule", r.body);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 400) << r.body << ": " << res->body;
    EXPECT_NE(res->body.find("\"" + r.field + "\""), std::string::npos) << res->body;
    EXPECT_FALSE(jobFilesExist()) << r.body;
    EXPECT_FALSE(fileExists(installer.workDir() + "/backup-schedule.json")) << r.body;
  }
}

TEST_F(Schedule, TheLastAutomaticBackupIsReported) {
  // The outcome is written by hand in place of a real automatic run, so the answer must come from
  // this file in the work folder.
  writeFile(installer.workDir() + "/automatic-backup.json",
            R"({"at":"2026-12-16T03:00:04Z","ok":false,"name":"","error":"backup non riuscito","log":"…"})" "\n", 0600);
  nlohmann::json last = answerDocument(installer, "/api/schedule")["last"];
  EXPECT_EQ(last["ok"], false);
  EXPECT_EQ(last["at"], "2026-12-16T03:00:04Z");
}

TEST_F(Schedule, AnUninstallTurnsTheJobOff) {
  ASSERT_EQ(postJSON(installer, "/api/schedule", R"({"enabled":true})")->status, 200);
  ASSERT_TRUE(jobFilesExist());
  // 202 means the uninstall was only accepted and goes on by itself; endedRun gives its final
  // state, and the files can be checked only after that.
  ASSERT_EQ(postJSON(installer, "/api/uninstall", "{}")->status, 202);
  nlohmann::json end = endedRun(installer);
  ASSERT_EQ(end.value("phase", ""), "done") << end.dump();
  EXPECT_NE(end.value("log", "").find("Backup automatici disattivati."), std::string::npos) << end.dump();
  EXPECT_FALSE(jobFilesExist());
  EXPECT_EQ(answerDocument(installer, "/api/schedule")["enabled"], false);
}

// Does not use the Schedule fixture, whose SetUp would install the stack. The request itself is
// valid, so the refusal is a 409 for the missing installation, not a 400.
TEST(ScheduleWithoutInstallation, IsNotTurnedOn) {
  fakeDocker docker;
  installerProcess installer(docker);
  httpResult res = postJSON(installer, "/api/schedule", R"({"enabled":true})");
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 409) << res->body;
  EXPECT_FALSE(fileExists(installer.home() + "/.config/systemd/user/vemra-backup.timer"));
}

}  // namespace
