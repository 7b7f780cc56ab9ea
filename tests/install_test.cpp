// The install run in this process, against the fake docker, with a short
// readiness wait so the case where nothing comes up can be seen.
#include "install.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "docker.h"
#include "test_support.h"

namespace {

using namespace testing_support;

installReq settings(std::string host, std::string httpPort = "", std::string httpsPort = "", std::string admin = "") {
  installReq r;
  r.Hostname = host;
  r.HTTPPort = httpPort;
  r.HTTPSPort = httpsPort;
  r.AdminEmail = admin;
  return r;
}

struct defaultsCase {
  installReq input;
  std::string hostname, httpPort, admin, url;
};

TEST(InstallDefaults, HostnamePortsAdministratorAndPublicAddress) {
  std::vector<defaultsCase> cases = {
      {settings(""), "localhost", "80", "admin@localhost", "http://localhost"},
      {settings("localhost", "8080"), "localhost", "8080", "admin@localhost", "http://localhost:8080"},
      {settings("", "8080"), "localhost", "8080", "admin@localhost", "http://localhost:8080"},
      {settings("vemra.example.org"), "vemra.example.org", "80", "admin@vemra.example.org", "https://vemra.example.org"},
      {settings("vemra.example.org", "8080", "8443"), "vemra.example.org", "8080", "admin@vemra.example.org",
       "https://vemra.example.org"},
      {settings("Localhost"), "Localhost", "80", "admin@Localhost", "https://Localhost"},
      {settings("127.0.0.1", "8080"), "127.0.0.1", "8080", "admin@127.0.0.1", "https://127.0.0.1"},
      {settings("localhost", "80", "", "me@example.org"), "localhost", "80", "me@example.org", "http://localhost"},
  };
  for (const defaultsCase& c : cases) {
    installReq r = applyDefaults(c.input);
    EXPECT_EQ(r.Hostname, c.hostname);
    EXPECT_EQ(r.HTTPPort, c.httpPort);
    EXPECT_EQ(r.AdminEmail, c.admin);
    EXPECT_EQ(r.HTTPSPort, c.input.HTTPSPort);
    EXPECT_EQ(publicURL(r.Hostname, r.HTTPPort), c.url) << c.input.Hostname << " " << c.input.HTTPPort;
  }
}

// Runs install runs in this process with the fake docker first on PATH.
class InstallRun : public ::testing::Test {
 protected:
  fakeDocker docker;
  tempDir home;
  std::string workDir = home / "config/vemra";
  std::string desktopLog = home / "desktop.log";
  std::string oldPath = currentPath();
  state st;

  void SetUp() override {
    setenv("PATH", FAKES_DIR ":/usr/bin:/bin", 1);
    setenv("FAKE_DOCKER_DIR", docker.dir().c_str(), 1);
    setenv("FAKE_DESKTOP_LOG", desktopLog.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    unsetenv("FAKE_DOCKER_DIR");
    unsetenv("FAKE_DESKTOP_LOG");
  }
  readinessWait quick{std::chrono::seconds(2), std::chrono::milliseconds(50)};
};

TEST_F(InstallRun, NoRunningContainerIsNotASuccess) {
  docker.output("ps", "");
  runInstall(st, workDir, {}, quick);
  stateView v = st.snapshot();
  EXPECT_EQ(v.Phase, "error");
  EXPECT_EQ(v.Error, "nessun container dello stack risulta in esecuzione dopo 2 secondi");
  EXPECT_EQ(v.URL, "");
  std::vector<std::string> log = lines(v.Log);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "errore: " + v.Error);
  EXPECT_EQ(readFile(desktopLog), "");
  // It kept looking until the limit.
  int psCalls = 0;
  for (const std::string& a : docker.callArgs()) psCalls += a == "compose ps --format json";
  EXPECT_GE(psCalls, 2);
}

TEST_F(InstallRun, ContainersThatAreNotRunningKeepTheWaitGoing) {
  docker.output("ps", R"({"Name":"vemra-postgres-1","Service":"postgres","State":"created","Status":"Created"})" "\n");
  std::thread flip([&] {
    eventually([&] { return docker.calls().size() >= 4; });
    docker.reset("ps");
  });
  runInstall(st, workDir, {}, quick);
  flip.join();
  EXPECT_EQ(st.snapshot().Phase, "done");
  EXPECT_EQ(st.snapshot().URL, "http://localhost");
}

TEST_F(InstallRun, RunningStateMustBeWrittenExactly) {
  // Spaced JSON does not carry the 17-byte marker.
  docker.output("ps", R"({"Name":"vemra-postgres-1", "State": "running"})" "\n");
  runInstall(st, workDir, {}, quick);
  EXPECT_EQ(st.snapshot().Phase, "error");
}

TEST_F(InstallRun, TemporariesOfAnInterruptedRunAreRemoved) {
  std::filesystem::create_directories(workDir);
  for (const char* stale : {"..env.tmp-a1B2c3", ".Caddyfile.tmp-x", ".docker-compose.yml.tmp-y"})
    writeFile(workDir + "/" + stale, "VEMRA_DB_PASSWORD=old\n", 0600);
  writeFile(workDir + "/.env.tmp-notours", "kept");
  runInstall(st, workDir, {}, quick);
  ASSERT_EQ(st.snapshot().Phase, "done");
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(workDir)) entries.push_back(e.path().filename());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{".env", ".env.tmp-notours", "Caddyfile", "docker-compose.yml"}));
}

TEST_F(InstallRun, UnwritableWorkingDirectoryFailsBeforeAnyCommand) {
  // A regular file where the working directory's parent should be.
  writeFile(home / "config", "not a directory");
  runInstall(st, workDir, {}, quick);
  stateView v = st.snapshot();
  EXPECT_EQ(v.Phase, "error");
  EXPECT_EQ(v.Error.rfind("impossibile creare la cartella " + home / "config", 0), 0u) << v.Error;
  EXPECT_EQ(v.Log, "errore: " + v.Error + "\n");
  EXPECT_TRUE(docker.calls().empty());
}

TEST_F(InstallRun, SettingWithANulCharacterIsRefusedBeforeAnythingIsWritten) {
  installReq r;
  r.SMTPPass = std::string("a\0b", 3);
  runInstall(st, workDir, r, quick);
  stateView v = st.snapshot();
  EXPECT_EQ(v.Phase, "error");
  EXPECT_FALSE(v.Error.empty());
  EXPECT_FALSE(fileExists(workDir));
  EXPECT_TRUE(docker.calls().empty());
}

}  // namespace
