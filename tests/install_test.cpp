// The install run in this process, against the fake docker, with a short
// readiness wait so the case where nothing comes up can be seen.
#include "install.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "docker.h"
#include "test_support.h"

namespace {

using namespace testing_support;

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
  readinessWait quick{std::chrono::seconds(2), std::chrono::milliseconds(50), std::chrono::seconds(2)};
};

TEST_F(InstallRun, NoRunningContainerIsNotASuccess) {
  docker.output("ps", "");
  runInstall(st, workDir, {}, quick);
  stateView v = st.snapshot();
  EXPECT_EQ(v.Phase, installPhase::error);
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
  // Bound far beyond the flip, however slowly the answers come.
  readinessWait patient = quick;
  patient.limit = std::chrono::seconds(60);
  runInstall(st, workDir, {}, patient);
  flip.join();
  EXPECT_EQ(st.snapshot().Phase, installPhase::done);
  EXPECT_EQ(st.snapshot().URL, "http://localhost");
}

TEST_F(InstallRun, RunningStateMustBeWrittenExactly) {
  // Spaced JSON does not carry the 17-byte marker.
  docker.output("ps", R"({"Name":"vemra-postgres-1", "State": "running"})" "\n");
  runInstall(st, workDir, {}, quick);
  EXPECT_EQ(st.snapshot().Phase, installPhase::error);
}

TEST_F(InstallRun, TemporariesOfAnInterruptedRunAreRemoved) {
  std::filesystem::create_directories(workDir);
  for (const char* stale : {"..env.tmp-a1B2c3", ".Caddyfile.tmp-x", ".docker-compose.yml.tmp-y"})
    writeFile(workDir + "/" + stale, "VEMRA_DB_PASSWORD=old\n", 0600);
  writeFile(workDir + "/.env.tmp-notours", "kept");
  runInstall(st, workDir, {}, quick);
  ASSERT_EQ(st.snapshot().Phase, installPhase::done);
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
  EXPECT_EQ(v.Phase, installPhase::error);
  EXPECT_EQ(v.Error.rfind("impossibile creare la cartella " + home / "config", 0), 0u) << v.Error;
  EXPECT_EQ(v.Log, "errore: " + v.Error + "\n");
  EXPECT_TRUE(docker.calls().empty());
}

TEST_F(InstallRun, SettingWithANulCharacterIsRefusedBeforeAnythingIsWritten) {
  installReq r;
  r.SMTPPass = std::string("a\0b", 3);
  runInstall(st, workDir, r, quick);
  stateView v = st.snapshot();
  EXPECT_EQ(v.Phase, installPhase::error);
  EXPECT_FALSE(v.Error.empty());
  EXPECT_FALSE(fileExists(workDir));
  EXPECT_TRUE(docker.calls().empty());
}

// One container of "docker compose ps --all --format json" (Compose 2.21
// and later: one object per line).
std::string psLine(const std::string& service, const std::string& state, const std::string& health = "",
                   int exitCode = 0) {
  return R"({"ExitCode":)" + std::to_string(exitCode) + R"(,"Health":")" + health + R"(","Name":"vemra-)" + service +
         R"(-1","Service":")" + service + R"(","State":")" + state + R"(","Status":""})" + "\n";
}

std::string stack(const std::string& backendState, const std::string& backendHealth = "healthy",
                  int exitCode = 0) {
  return psLine("postgres", "running", "healthy") + psLine("backend", backendState, backendHealth, exitCode) +
         psLine("frontend", "running") + psLine("reverse-proxy", "running");
}

struct readinessCase {
  std::string name;
  std::string psAll;  // what every "ps --all" answers
  installPhase phase;
  std::string error;
};

// After a first running container, the run watches every container: it is
// done only when all run and pass their healthchecks, and it fails, naming
// the service and showing its last lines, when one exits, keeps
// restarting, turns unhealthy or is not ready in time.
TEST_F(InstallRun, StackMustRunAndBeHealthyBeforeTheRunIsDone) {
  std::vector<readinessCase> cases = {
      {"all up", stack("running"), installPhase::done, ""},
      {"exited", stack("exited", "", 1), installPhase::error, "il servizio «backend» si è fermato (codice di uscita 1)"},
      {"restarting", stack("restarting", "", 1), installPhase::error, "il servizio «backend» continua a riavviarsi"},
      {"unhealthy", stack("running", "unhealthy"), installPhase::error, "il servizio «backend» non supera il controllo di salute"},
      {"never healthy", stack("running", "starting"), installPhase::error, "il servizio «backend» non è pronto dopo 2 secondi"},
      {"never running", stack("created", ""), installPhase::error, "il servizio «backend» non è pronto dopo 2 secondi"},
      {"not JSON", "unknown flag: --all\n", installPhase::done, ""},
  };
  for (const readinessCase& c : cases) {
    SCOPED_TRACE(c.name);
    fakeDocker fresh;
    setenv("FAKE_DOCKER_DIR", fresh.dir().c_str(), 1);
    std::string opened = fresh.dir() + "/desktop.log";
    setenv("FAKE_DESKTOP_LOG", opened.c_str(), 1);
    fresh.output("psall", c.psAll);
    fresh.output("logs", "backend-1  | fatal: password authentication failed\n");
    state run;
    runInstall(run, workDir, {}, quick);
    stateView v = run.snapshot();
    runView progress = run.runSince(0);
    EXPECT_EQ(v.Phase, c.phase);
    EXPECT_EQ(v.Error, c.error);
    if (c.phase == installPhase::done) {
      EXPECT_EQ(v.URL, "http://localhost");
      EXPECT_EQ(progress.Progress.stepOf(runStep::ready), stepState::done);
      EXPECT_EQ(v.Log.find("compose logs"), std::string::npos);
      continue;
    }
    EXPECT_EQ(v.URL, "");
    ASSERT_TRUE(progress.Progress.failedStep().has_value());
    EXPECT_EQ(*progress.Progress.failedStep(), runStep::ready);
    ASSERT_TRUE(progress.Diagnosis.has_value());
    EXPECT_EQ(progress.Diagnosis->kind, "serviceFailed");
    // The service's last lines, then the error.
    EXPECT_NE(v.Log.find("$ docker [compose logs --tail 30 backend]\nbackend-1  | fatal: password authentication "
                         "failed\n\nerrore: " + c.error + "\n"),
              std::string::npos)
        << v.Log;
    EXPECT_FALSE(fileExists(opened)) << "no browser for a stack that is not up";
  }
}

// A "ps --all" that lists no container at all, after "ps" saw one running,
// is no proof that the stack is up: the watch goes on until its bound and
// then says so, rather than reading nothing as ready.
TEST_F(InstallRun, AnEmptyListOfContainersIsNotReady) {
  docker.output("psall", "[]\n");
  runInstall(st, workDir, {}, quick);
  stateView v = st.snapshot();
  EXPECT_EQ(v.Phase, installPhase::error);
  EXPECT_EQ(v.Error, "nessun container dello stack risulta dopo 2 secondi");
  EXPECT_EQ(v.URL, "");
  ASSERT_TRUE(st.runSince(0).Progress.failedStep().has_value());
  EXPECT_EQ(*st.runSince(0).Progress.failedStep(), runStep::ready);
}

// A ps asked just before the bound that answers slowly is still an answer:
// the watch ends on what the stack said (the backend not ready), not on
// "Docker non risponde", which is for a ps that passes its own limit.
TEST_F(InstallRun, ASlowAnswerNearTheBoundIsNotDockerNotAnswering) {
  docker.output("psall", stack("running", "starting"));
  docker.delay("psall", 1.5);
  runInstall(st, workDir, {}, quick);
  stateView v = st.snapshot();
  EXPECT_EQ(v.Phase, installPhase::error);
  EXPECT_EQ(v.Error, "il servizio «backend» non è pronto dopo 2 secondi");
}

// The stack as Compose 2.26 lists it, its proxy publishing the HTTP port
// (the fake docker tells its own answering port there) and the HTTPS port.
std::string stackWithAddress() {
  return psLine("postgres", "running", "healthy") + psLine("backend", "running", "healthy") +
         psLine("frontend", "running") +
         R"({"ExitCode":0,"Health":"","Name":"vemra-reverse-proxy-1","Service":"reverse-proxy","State":"running",)"
         R"("Status":"Up 1 second","Publishers":[{"URL":"0.0.0.0","TargetPort":80,"PublishedPort":8080,)"
         R"("Protocol":"tcp"},{"URL":"0.0.0.0","TargetPort":443,"PublishedPort":8443,"Protocol":"tcp"}]})"
         "\n";
}

// The proxy's container runs before the proxy listens, and Docker's port
// forwarding takes connections meanwhile and closes them unanswered: the
// run is done only once the address answers, however long every container
// has looked up.
TEST_F(InstallRun, TheRunIsDoneOnlyOnceTheStacksAddressAnswers) {
  docker.output("psall", stackWithAddress());
  docker.addressAnswers(false);
  readinessWait patient = quick;
  patient.total = std::chrono::seconds(60);
  std::thread run([&] { runInstall(st, workDir, {}, patient); });
  bool knocked = eventually([&] { return docker.address().connections() >= 3; });
  stepState meanwhile = st.runSince(0).Progress.stepOf(runStep::ready);
  docker.addressAnswers(true);
  run.join();
  ASSERT_TRUE(knocked) << st.snapshot().Log;
  EXPECT_EQ(meanwhile, stepState::running);
  EXPECT_EQ(st.snapshot().Phase, installPhase::done) << st.snapshot().Error;
  EXPECT_EQ(st.runSince(0).Progress.stepOf(runStep::ready), stepState::done);
}

// An address that never answers fails the run at the readiness bound,
// naming the proxy and showing its last lines.
TEST_F(InstallRun, AnAddressThatNeverAnswersFailsTheRunAtTheBound) {
  docker.output("psall", stackWithAddress());
  docker.output("logs", "reverse-proxy-1  | Error: loading config: adapting config\n");
  docker.addressAnswers(false);
  runInstall(st, workDir, {}, quick);
  stateView v = st.snapshot();
  EXPECT_EQ(v.Phase, installPhase::error);
  EXPECT_EQ(v.Error, "il servizio «reverse-proxy» non risponde sulla porta " +
                         std::to_string(docker.address().port()) + " dopo 2 secondi");
  EXPECT_NE(v.Log.find("$ docker [compose logs --tail 30 reverse-proxy]\nreverse-proxy-1  | Error: loading config"),
            std::string::npos)
      << v.Log;
  std::optional<diagnosis> why = st.runSince(0).Diagnosis;
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(why->services, std::vector<std::string>{"reverse-proxy"});
  EXPECT_EQ(v.URL, "");
}

TEST_F(InstallRun, StartingServicesKeepTheWaitGoingUntilTheyAreHealthy) {
  docker.output("psall", stack("running", "starting"));
  std::thread flip([&] {
    eventually([&] {
      int n = 0;
      for (const std::string& a : docker.callArgs()) n += a == "compose ps --all --format json";
      return n >= 3;
    });
    docker.output("psall", stack("running", "healthy"));
  });
  readinessWait patient = quick;
  patient.total = std::chrono::seconds(60);
  runInstall(st, workDir, {}, patient);
  flip.join();
  EXPECT_EQ(st.snapshot().Phase, installPhase::done);
  // What the page was told while it waited.
  EXPECT_TRUE(st.runSince(0).Progress.waitingFor().empty());
}

// The output of a step reaches the log while the step still runs, and the
// finished log is the command line, the whole output and one newline.
TEST_F(InstallRun, StepOutputIsLoggedAsItArrivesAndEndsAsOneEntry) {
  std::string gate = home / "gate";
  writeFile(docker.dir() + "/pull.sh",
            "printf ' postgres Pulling\\n' >&2\n"
            "while [ ! -e '" + gate + "' ]; do sleep 0.05; done\n"
            "printf ' postgres Pulled\\nno newline at the end' >&2\n");
  std::thread run([&] { runInstall(st, workDir, {}, quick); });
  bool streamed = eventually([&] { return st.snapshot().Log.find(" postgres Pulling\n") != std::string::npos; });
  std::string during = st.snapshot().Log;
  writeFile(gate, "");
  run.join();
  ASSERT_TRUE(streamed) << "the first line never reached the log while the pull ran";
  EXPECT_EQ(during, "$ docker [compose pull]\n postgres Pulling\n");
  std::string log = st.snapshot().Log;
  EXPECT_EQ(log.substr(0, log.find("$ docker [compose up -d]")),
            "$ docker [compose pull]\n postgres Pulling\n postgres Pulled\nno newline at the end\n");
  EXPECT_EQ(st.snapshot().Phase, installPhase::done);
}

TEST_F(InstallRun, SavedSmtpPasswordIsKeptOnlyWhenAsked) {
  auto envLine = [&](const std::string& name) {
    for (const std::string& line : lines(readFile(workDir + "/.env")))
      if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
    return std::string("(missing)");
  };
  installReq first;
  first.SMTPPass = "old secret";
  runInstall(st, workDir, first, quick);
  ASSERT_EQ(envLine("VEMRA_SMTP_PASSWORD"), "old secret");

  installReq keep;
  keep.SMTPPassKeep = true;
  keep.SMTPPass = "ignored";
  runInstall(st, workDir, keep, quick);
  EXPECT_EQ(envLine("VEMRA_SMTP_PASSWORD"), "old secret");

  installReq replace;
  replace.SMTPPass = "";
  runInstall(st, workDir, replace, quick);
  EXPECT_EQ(envLine("VEMRA_SMTP_PASSWORD"), "");
}

}  // namespace
