// The manage view's routes against the real installer and the fake docker:
// the stack document, stopping and starting, a service's log and the
// uninstall, with what each refuses before anything happens.
#include <filesystem>

#include <gtest/gtest.h>

#include "test_support.h"
#include "samples.h"

namespace {

using namespace testing_support;

// The .env an earlier install left: a public hostname on other ports.
void markInstalled(const installerProcess& installer) {
  std::filesystem::create_directories(installer.workDir());
  writeFile(installer.workDir() + "/.env", installedEnv, 0600);
}

std::vector<std::string> composeCalls(const fakeDocker& docker) {
  std::vector<std::string> out;
  for (const std::string& a : docker.callArgs())
    if (a.rfind("compose version", 0) != 0 && a.rfind("version", 0) != 0) out.push_back(a);
  return out;
}

bool contains(const std::vector<std::string>& calls, const std::string& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// The run's progress once it ended.
nlohmann::json finishedRun(const installerProcess& installer) {
  nlohmann::json p;
  eventually([&] {
    p = answerDocument(installer, "/api/progress");
    return p.is_object() && (p["phase"] == "done" || p["phase"] == "error");
  });
  return p;
}

std::vector<std::string> stepStates(const nlohmann::json& progress) {
  std::vector<std::string> out;
  for (const auto& s : progress["steps"]) out.push_back(s["id"].get<std::string>() + ":" + s["state"].get<std::string>());
  return out;
}

TEST(StackDocument, WithoutAnInstallationItSaysSoAndAsksDockerNothing) {
  fakeDocker docker;
  installerProcess installer(docker);
  nlohmann::json doc = answerDocument(installer, "/api/stack");
  EXPECT_EQ(doc["installed"], false);
  EXPECT_EQ(doc["url"], "");
  EXPECT_EQ(doc["workDir"], installer.workDir());
  EXPECT_TRUE(doc["services"].empty());
  EXPECT_TRUE(doc["lastBackup"].is_null());
  EXPECT_TRUE(composeCalls(docker).empty()) << ::testing::PrintToString(docker.callArgs());
}

// Recorded answers of a healthy stack: every service's container, image,
// digest and creation date, and the project's volumes.
TEST(StackDocument, TellsEachServiceItsVersionAndTheDataSize) {
  fakeDocker docker;
  docker.output("imageinspect", readFile(SOURCE_DIR "/tests/fixtures/docker-26.1/image-inspect-stack.json"));
  installerProcess installer(docker);
  markInstalled(installer);
  nlohmann::json doc = answerDocument(installer, "/api/stack");
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["installed"], true);
  EXPECT_EQ(doc["url"], "https://vemra.example.com:8443");
  ASSERT_EQ(doc["services"].size(), 4u) << doc.dump(2);
  const auto& postgres = doc["services"][0];
  EXPECT_EQ(postgres["name"], "postgres");
  EXPECT_EQ(postgres["container"], "healthy");
  EXPECT_EQ(postgres["image"], "postgres:16");
  EXPECT_EQ(postgres["tag"], "16");
  EXPECT_EQ(postgres["digest"], "sha256:d330edf78afc7ca487949c65c08676c9926cd804a092a252e9c86deffd96fa23");
  EXPECT_EQ(postgres["created"], "2026-12-15T12:10:09Z");
  EXPECT_EQ(doc["services"][1]["image"], "127.0.0.1:5000/vemra/vemra-backend:latest");
  EXPECT_NE(doc["services"][1]["digest"], "");
  EXPECT_TRUE(doc["dataBytes"].is_number()) << doc.dump(2);
  EXPECT_TRUE(contains(composeCalls(docker), "system df -v --format json"));
  EXPECT_TRUE(contains(composeCalls(docker), "compose ps --all --format json"));
}

// Docker that does not answer leaves the versions and the size unknown; the
// document still says what the folder holds.
TEST(StackDocument, DockerDownLeavesWhatItWouldTellUnknown) {
  fakeDocker docker;
  for (const char* key : {"psall", "imageinspect", "df"}) {
    docker.output(key, "");
    docker.errors(key, "Cannot connect to the Docker daemon at unix:///var/run/docker.sock.\n");
    docker.exitWith(key, 1);
  }
  installerProcess installer(docker);
  markInstalled(installer);
  nlohmann::json doc = answerDocument(installer, "/api/stack");
  EXPECT_EQ(doc["installed"], true);
  EXPECT_TRUE(doc["dataBytes"].is_null());
  for (const auto& s : doc["services"]) {
    EXPECT_EQ(s["container"], "");
    EXPECT_EQ(s["digest"], "");
  }
}

struct runCase {
  std::string route;
  std::string action;
  std::string command;
  std::vector<std::string> steps;
  std::string url;
  std::string outcome;
};

class StackRun : public ::testing::TestWithParam<runCase> {};

TEST_P(StackRun, RunsItsCommandThroughItsStepsAndEndsDone) {
  const runCase& c = GetParam();
  fakeDocker docker;
  installerProcess installer(docker);
  markInstalled(installer);
  auto res = postJSON(installer, c.route);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 202) << res->body;
  nlohmann::json p = finishedRun(installer);
  EXPECT_EQ(p["phase"], "done") << p.dump(2);
  EXPECT_EQ(p["action"], c.action);
  EXPECT_EQ(p["outcome"], c.outcome);
  EXPECT_TRUE(p["advice"].empty());
  EXPECT_EQ(stepStates(p), c.steps);
  EXPECT_EQ(p["url"], c.url);
  std::string log = p["log"];
  EXPECT_NE(log.find("$ docker [" + c.command + "]"), std::string::npos) << log;
  std::vector<std::string> calls = composeCalls(docker);
  EXPECT_TRUE(contains(calls, c.command)) << ::testing::PrintToString(calls);
  EXPECT_FALSE(contains(calls, "compose down")) << "a stop or a start removes no container";
}

INSTANTIATE_TEST_SUITE_P(
    Routes, StackRun,
    ::testing::Values(runCase{"/api/stack/stop", "stop", "compose stop", {"stop:done"}, "", "stopped"},
                      runCase{"/api/stack/start", "start", "compose up -d", {"start:done", "ready:done"},
                              "https://vemra.example.com:8443", "started"}),
    [](const auto& info) { return info.param.action; });

TEST(StackRun, AFailedStopEndsInAnErrorNotInDone) {
  fakeDocker docker;
  docker.errors("stop", "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?\n");
  docker.exitWith("stop", 1);
  installerProcess installer(docker);
  markInstalled(installer);
  ASSERT_EQ(postJSON(installer, "/api/stack/stop")->status, 202);
  nlohmann::json p = finishedRun(installer);
  EXPECT_EQ(p["phase"], "error");
  EXPECT_EQ(p["outcome"], "failed");
  EXPECT_EQ(p["failedStep"], "stop");
  EXPECT_EQ(stepStates(p), std::vector<std::string>{"stop:failed"});
}

// A stop Docker refuses for a reason the installer does not know: the error
// is Italian and names the step, the exit status stays in the log, and the
// advice is the stop's own.
TEST(StackRun, AFailedStopIsToldInItalianWithItsOwnAdvice) {
  fakeDocker docker;
  docker.errors("stop", "Error response from daemon: cannot stop container: permission denied\n");
  docker.exitWith("stop", 1);
  installerProcess installer(docker);
  markInstalled(installer);
  ASSERT_EQ(postJSON(installer, "/api/stack/stop")->status, 202);
  nlohmann::json p = finishedRun(installer);
  EXPECT_EQ(p["outcome"], "failed");
  EXPECT_EQ(p["error"], "Docker non ha portato a termine il passo «Arresto dei container».");
  std::string log = p["log"];
  EXPECT_NE(log.find("permission denied"), std::string::npos) << log;
  EXPECT_NE(log.find("errore: exit status 1\n"), std::string::npos) << log;
  ASSERT_FALSE(p["advice"].empty());
  std::string advice;
  for (const auto& a : p["advice"]) advice += a["text"].get<std::string>() + "\n";
  EXPECT_NE(advice.find("fermarlo"), std::string::npos) << advice;
  EXPECT_EQ(advice.find("l'installazione"), std::string::npos) << advice;
  EXPECT_EQ(p["advice"].back()["action"], "retry");
}

// Nothing installed: every action on the stack is refused with a reason,
// and docker is never asked.
TEST(StackRun, WithoutAnInstallationEveryActionIsRefused) {
  fakeDocker docker;
  installerProcess installer(docker);
  for (const char* route : {"/api/stack/stop", "/api/stack/start", "/api/uninstall"}) {
    auto res = postJSON(installer, route);
    ASSERT_TRUE(res) << route;
    EXPECT_EQ(res->status, 409) << route;
    EXPECT_NE(res->body.find("non c'è un'installazione"), std::string::npos) << res->body;
  }
  auto logs = installer.client()->get("/api/logs?service=backend");
  EXPECT_EQ(logs->status, 409);
  EXPECT_TRUE(composeCalls(docker).empty()) << ::testing::PrintToString(docker.callArgs());
  EXPECT_EQ(answerDocument(installer, "/api/progress")["run"], 0);
}

// One run at a time: while a start waits for its "up -d", a stop, an
// uninstall and an install are refused with the text naming the start.
TEST(StackRun, AnotherActionWhileOneRunsIsRefusedNamingIt) {
  fakeDocker docker;
  std::string gate = docker.dir() + "/gate";
  writeFile(docker.dir() + "/up.sh", "while [ ! -e '" + gate + "' ]; do sleep 0.05; done\n");
  installerProcess installer(docker);
  markInstalled(installer);
  ASSERT_EQ(postJSON(installer, "/api/stack/start")->status, 202);
  for (const char* route : {"/api/stack/stop", "/api/stack/start", "/api/uninstall"}) {
    auto res = postJSON(installer, route);
    EXPECT_EQ(res->status, 409) << route;
    EXPECT_EQ(res->body, "L'avvio di vemra è già in corso.\n") << route;
  }
  writeFile(gate, "");
  EXPECT_EQ(finishedRun(installer)["phase"], "done");
}

TEST(StackRun, ChangingRoutesAreGuardedPosts) {
  fakeDocker docker;
  installerProcess installer(docker);
  markInstalled(installer);
  for (const char* route : {"/api/stack/stop", "/api/stack/start", "/api/uninstall"}) {
    auto get = installer.client()->get(route);
    EXPECT_EQ(get->status, 405) << route;
    auto cross = installer.client()->post(route, "{}", "application/json", {{"Sec-Fetch-Site", "cross-site"}});
    EXPECT_EQ(cross->status, 403) << route;
  }
  EXPECT_TRUE(composeCalls(docker).empty());
}

// --- a service's log ---

struct logsCase {
  std::string query;
  int status;
  std::string command;  // what docker is asked, when it is
};

class ServiceLog : public ::testing::TestWithParam<logsCase> {};

TEST_P(ServiceLog, OnlyAKnownServiceAndANumberReachTheCommand) {
  const logsCase& c = GetParam();
  fakeDocker docker;
  docker.output("logs", "backend-1  | vemra-backend: listening on :8000\n");
  installerProcess installer(docker);
  markInstalled(installer);
  auto res = installer.client()->get("/api/logs" + c.query);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, c.status) << res->body;
  std::vector<std::string> calls = composeCalls(docker);
  if (c.command.empty()) {
    EXPECT_TRUE(calls.empty()) << ::testing::PrintToString(calls);
    return;
  }
  EXPECT_EQ(calls, std::vector<std::string>{c.command});
  EXPECT_EQ(res->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res->body, "backend-1  | vemra-backend: listening on :8000\n");
}

INSTANTIATE_TEST_SUITE_P(
    Queries, ServiceLog,
    ::testing::Values(logsCase{"?service=backend", 200, "compose logs --no-color --tail 200 backend"},
                      logsCase{"?service=reverse-proxy&tail=50", 200, "compose logs --no-color --tail 50 reverse-proxy"},
                      logsCase{"?service=backend&tail=99999", 200, "compose logs --no-color --tail 1000 backend"},
                      logsCase{"?service=backend&tail=1001", 200, "compose logs --no-color --tail 1000 backend"},
                      logsCase{"?service=backend&tail=1000", 200, "compose logs --no-color --tail 1000 backend"},
                      logsCase{"?service=backend&tail=99999999999999999999", 200,
                               "compose logs --no-color --tail 1000 backend"},
                      logsCase{"?service=backend&tail=007", 200, "compose logs --no-color --tail 7 backend"},
                      logsCase{"?service=backend&tail=000", 400, ""},
                      logsCase{"?service=backend&tail=0", 400, ""},
                      logsCase{"?service=backend&tail=-5", 400, ""},
                      logsCase{"?service=backend&tail=10%3Brm", 400, ""},
                      logsCase{"?service=backend%20postgres", 400, ""},
                      logsCase{"?service=--help", 400, ""},
                      logsCase{"", 400, ""}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// However long the lines docker gives, the answer keeps only the log's last
// MiB, from the start of a line, and says that it was cut; a log within
// that comes whole.
TEST(ServiceLog, OnlyTheEndOfAHugeLogIsKeptAndTheAnswerSaysSo) {
  fakeDocker docker;
  std::string line = "backend-1  | " + std::string(100, 'x') + "\n";
  std::string huge;
  for (int i = 0; huge.size() < (3u << 20); ++i) huge += "backend-1  | line " + std::to_string(i) + " " + line;
  docker.output("logs", huge);
  installerProcess installer(docker);
  markInstalled(installer);
  auto res = installer.client()->get("/api/logs?service=backend");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->header("X-Log-Cut"), "true");
  EXPECT_LE(res->body.size(), (1u << 20) + 200);
  EXPECT_EQ(res->body.rfind("[Il log è troppo lungo", 0), 0u) << res->body.substr(0, 200);
  std::string kept = res->body.substr(res->body.find('\n') + 1);
  ASSERT_GT(kept.size(), 1u << 19);
  EXPECT_EQ(huge.compare(huge.size() - kept.size(), kept.size(), kept), 0) << "not the log's end";
  EXPECT_EQ(huge[huge.size() - kept.size() - 1], '\n') << "not cut at a line's start";

  // One line longer than the bound: its end is what is kept.
  docker.output("logs", std::string(2u << 20, 'y') + "z\n");
  res = installer.client()->get("/api/logs?service=backend");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->header("X-Log-Cut"), "true");
  EXPECT_LE(res->body.size(), (1u << 20) + 200);
  EXPECT_TRUE(res->body.ends_with("yyz\n"));

  docker.output("logs", line);
  res = installer.client()->get("/api/logs?service=backend");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, line);
  EXPECT_EQ(res->header("X-Log-Cut"), "");
}

// --- the uninstall ---

struct uninstallCase {
  std::string body;
  std::string command;
};

class Uninstall : public ::testing::TestWithParam<uninstallCase> {};

TEST_P(Uninstall, RemovesWhatItIsAskedToAndKeepsTheSettings) {
  const uninstallCase& c = GetParam();
  fakeDocker docker;
  installerProcess installer(docker);
  markInstalled(installer);
  auto res = postJSON(installer, "/api/uninstall", c.body);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 202) << res->body;
  nlohmann::json p = finishedRun(installer);
  EXPECT_EQ(p["phase"], "done") << p.dump(2);
  EXPECT_EQ(p["action"], "uninstall");
  EXPECT_EQ(p["outcome"], "uninstalled");
  EXPECT_EQ(stepStates(p), std::vector<std::string>{"remove:done"});
  std::vector<std::string> calls = composeCalls(docker);
  EXPECT_TRUE(contains(calls, c.command)) << ::testing::PrintToString(calls);
  EXPECT_EQ(readFile(installer.workDir() + "/.env"), installedEnv);
  std::string log = p["log"];
  EXPECT_NE(log.find("Conservate: le impostazioni"), std::string::npos) << log;
  bool dataKept = c.command.find("--volumes") == std::string::npos;
  EXPECT_EQ(log.find("vemra_vemra_postgres_data") != std::string::npos, dataKept) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, Uninstall,
    ::testing::Values(uninstallCase{"{}", "compose down"},
                      uninstallCase{R"({"deleteData":false,"removeImages":true})", "compose down --rmi all"},
                      uninstallCase{R"({"deleteData":true,"confirm":"vemra.example.com"})", "compose down --volumes"},
                      uninstallCase{R"({"deleteData":true,"removeImages":true,"confirm":"VEMRA.example.com"})",
                                    "compose down --volumes --rmi all"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Deleting the data needs the hostname typed as confirmation; anything
// else is refused before a run begins, and nothing is removed.
TEST(Uninstall, DeletingDataWithoutItsConfirmationIsRefusedAndNothingHappens) {
  fakeDocker docker;
  installerProcess installer(docker);
  markInstalled(installer);
  for (const char* body : {R"({"deleteData":true})", R"({"deleteData":true,"confirm":"localhost"})",
                           R"({"deleteData":true,"confirm":"vemra.example.com "})",
                           R"({"deleteData":"yes","confirm":"vemra.example.com"})", "[]", "not json"}) {
    auto res = postJSON(installer, "/api/uninstall", body);
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->status, 400) << body;
  }
  EXPECT_TRUE(composeCalls(docker).empty()) << ::testing::PrintToString(docker.callArgs());
  EXPECT_EQ(answerDocument(installer, "/api/progress")["run"], 0);
}

// --- the update ---

const std::string inspectFixture = SOURCE_DIR "/tests/fixtures/docker-26.1/image-inspect-stack.json";
const std::string oldBackend = "sha256:ce2375e5c1c7f47785ba549ee712c70506afde51484ae94174ec35489c2d0405";
const std::string newBackend = "sha256:9999999999999999999999999999999999999999999999999999999999999999";

// An installed stack (a first install through the fake) whose engine
// answers, once "compose pull" has run, with a new backend image when
// `newVersion` is set. The n-th "up -d" after the install is told apart by
// counting the calls: `psAfterUp` answers ps after the first one of the
// update, the recorded healthy stack after the others.
class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    installer = std::make_unique<installerProcess>(docker);
    ASSERT_EQ(installer->client()->post("/api/install", "{}", "application/json")->status, 202);
    ASSERT_EQ(finishedRun(*installer)["phase"], "done");
  }

  void engineAnswers(bool newVersion, const std::string& psAfterUp = "", bool secondUpFails = false) {
    const std::string calls = docker.dir() + "/calls";
    // The install pulled once; the update's pull is the second.
    std::string inspect = "if [ \"$(grep -c '^compose pull' '" + calls + "')\" -ge 2 ] && [ " +
                          (newVersion ? "1" : "0") + " = 1 ]; then sed 's/" + oldBackend.substr(7) + "/" + newBackend.substr(7) + "/' '" +
                          inspectFixture + "'; else cat '" + inspectFixture + "'; fi\n";
    writeFile(docker.dir() + "/imageinspect.sh", inspect);
    // The install ran "up -d" once; the update's first is the second.
    std::string ups = "ups=$(grep -c $'^compose up -d\\t' '" + calls + "')\n";
    if (!psAfterUp.empty())
      writeFile(docker.dir() + "/psall.sh", ups + "if [ \"$ups\" = 2 ]; then cat '" + psAfterUp +
                                                "'; else cat '" + fixture("ps-all-healthy.json") + "'; fi\n");
    if (secondUpFails)
      writeFile(docker.dir() + "/up.sh", ups + "if [ \"$ups\" -ge 3 ]; then echo 'Error response from daemon: "
                                             "driver failed programming external connectivity' >&2; exit 1; fi\n");
  }

  static std::string fixture(const std::string& name) { return SOURCE_DIR "/tests/fixtures/compose-2.26/" + name; }

  // The calls the update made (after the install's).
  std::vector<std::string> updateCalls() const {
    std::vector<std::string> all = docker.callArgs(), out;
    bool inUpdate = false;
    for (const std::string& a : all) {
      if (a == "compose config --images") inUpdate = true;
      if (inUpdate) out.push_back(a);
    }
    return out;
  }

  fakeDocker docker;
  std::unique_ptr<installerProcess> installer;
};

TEST_F(Update, NothingNewSaysSoAndRestartsNothing) {
  engineAnswers(false);
  ASSERT_EQ(postJSON(*installer, "/api/update")->status, 202);
  nlohmann::json p = finishedRun(*installer);
  EXPECT_EQ(p["phase"], "done") << p.dump(2);
  EXPECT_EQ(p["action"], "update");
  EXPECT_EQ(p["rolledBack"], false);
  EXPECT_NE(p["log"].get<std::string>().find("vemra è già aggiornato"), std::string::npos) << p["log"];
  std::vector<std::string> calls = updateCalls();
  EXPECT_TRUE(contains(calls, "compose pull"));
  EXPECT_FALSE(contains(calls, "compose up -d")) << ::testing::PrintToString(calls);
  EXPECT_EQ(p["outcome"], "upToDate");
  // The steps it had no need of are settled, not left to do.
  EXPECT_EQ(stepStates(p), (std::vector<std::string>{"download:done", "backup:skipped", "start:skipped",
                                                      "ready:skipped"}));
  EXPECT_TRUE(p["advice"].empty());
}

TEST_F(Update, ANewVersionIsBackedUpKeptStartedAndReady) {
  engineAnswers(true);
  ASSERT_EQ(postJSON(*installer, "/api/update")->status, 202);
  nlohmann::json p = finishedRun(*installer);
  EXPECT_EQ(p["phase"], "done") << p.dump(2);
  EXPECT_EQ(p["rolledBack"], false);
  EXPECT_EQ(p["outcome"], "updated");
  EXPECT_EQ(stepStates(p), (std::vector<std::string>{"download:done", "backup:done", "start:done", "ready:done"}));
  std::vector<std::string> calls = updateCalls();
  // The running version is kept before anything changes, and only then started anew.
  auto at = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call) - calls.begin(); };
  ASSERT_TRUE(contains(calls, "tag " + oldBackend + " vemra-previous/backend:previous"))
      << ::testing::PrintToString(calls);
  EXPECT_LT(at("compose pull"), at("tag " + oldBackend + " vemra-previous/backend:previous"));
  EXPECT_LT(at("tag " + oldBackend + " vemra-previous/backend:previous"), at("compose up -d"));
  std::string log = p["log"];
  EXPECT_NE(log.find("Nuova versione per: backend."), std::string::npos) << log;
  EXPECT_NE(log.find("Backup verificato e salvato"), std::string::npos) << log;
  EXPECT_LT(log.find("Backup verificato e salvato"), log.find("$ docker [compose up -d]"));
}

// An update back to the version the previous update kept: the kept image
// is the one the stack now names, and is not removed; an older kept image
// that nothing names any more is.
TEST_F(Update, AKeptImageTheStackNamesAgainIsNotRemoved) {
  engineAnswers(true);
  const std::string olderKept = "sha256:5555555555555555555555555555555555555555555555555555555555555555";
  std::string kept = R"([{"Id":")" + newBackend + R"(","RepoTags":["vemra-previous/backend:previous"],"Created":"2026-12-15T12:10:09Z"},)"
                     R"({"Id":")" + olderKept + R"(","RepoTags":["vemra-previous/frontend:previous"],"Created":"2026-12-15T12:10:09Z"}])";
  writeFile(docker.dir() + "/kept.json", kept);
  std::string script = readFile(docker.dir() + "/imageinspect.sh");
  writeFile(docker.dir() + "/imageinspect.sh",
            "case \"$*\" in *vemra-previous/*) cat '" + docker.dir() + "/kept.json'; return ;; esac\n" + script);
  ASSERT_EQ(postJSON(*installer, "/api/update")->status, 202);
  EXPECT_EQ(finishedRun(*installer)["phase"], "done");
  std::vector<std::string> calls = updateCalls();
  EXPECT_FALSE(contains(calls, "image rm " + newBackend)) << ::testing::PrintToString(calls);
  EXPECT_TRUE(contains(calls, "image rm " + olderKept)) << ::testing::PrintToString(calls);
}

// A pull that fails half-way: the references point to the running images
// again, nothing restarts, and the run ends with the pull's error.
TEST_F(Update, AFailedPullPutsTheReferencesBackAndRestartsNothing) {
  engineAnswers(false);
  docker.errors("pull", "Error response from daemon: Get \"http://127.0.0.1:5999/v2/\": dial tcp 127.0.0.1:5999: "
                        "connect: connection refused\n");
  docker.exitWith("pull", 1);
  ASSERT_EQ(postJSON(*installer, "/api/update")->status, 202);
  nlohmann::json p = finishedRun(*installer);
  EXPECT_EQ(p["phase"], "error");
  EXPECT_EQ(p["failedStep"], "download");
  std::vector<std::string> calls = updateCalls();
  EXPECT_TRUE(contains(calls, "tag " + oldBackend + " " + backendRef)) << ::testing::PrintToString(calls);
  EXPECT_FALSE(contains(calls, "compose up -d"));
  // The pull's own ending is the log's last line; the run's error says it in Italian.
  std::string log = p["log"], last = "errore: exit status 1\n";
  EXPECT_EQ(log.substr(log.size() - std::min(log.size(), last.size())), last) << log;
  EXPECT_EQ(p["error"], "Docker non ha portato a termine il passo «Download delle immagini».");
  EXPECT_EQ(p["outcome"], "failed");
}

// The new backend never passes its healthcheck: the previous images and the
// data of before come back, the stack is ready again, and the run says so.
TEST_F(Update, ANewVersionThatIsNotReadyIsRolledBack) {
  engineAnswers(true, fixture("ps-all-backend-unhealthy.json"));
  ASSERT_EQ(postJSON(*installer, "/api/update")->status, 202);
  nlohmann::json p = finishedRun(*installer);
  ASSERT_EQ(p["phase"], "error") << p.dump(2);
  EXPECT_EQ(p["rolledBack"], true);
  EXPECT_EQ(p["outcome"], "rolledBack");
  EXPECT_EQ(p["failedStep"], "ready");
  EXPECT_EQ(stepStates(p), (std::vector<std::string>{"download:done", "backup:done", "start:done", "ready:failed",
                                                      "rollback:done"}));
  std::string error = p["error"];
  EXPECT_NE(error.find("L'aggiornamento non è riuscito: vemra è tornato alla versione precedente"), std::string::npos)
      << error;
  EXPECT_NE(error.find("backend"), std::string::npos) << error;
  ASSERT_TRUE(p["diagnosis"].is_object());
  std::vector<std::string> calls = updateCalls();
  auto at = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call) - calls.begin(); };
  size_t stop = at("compose stop backend frontend"), retag = at("tag " + oldBackend + " " + backendRef);
  ASSERT_LT(stop, calls.size()) << ::testing::PrintToString(calls);
  ASSERT_LT(retag, calls.size()) << ::testing::PrintToString(calls);
  EXPECT_LT(stop, retag);
  size_t restored = calls.size();
  for (size_t i = 0; i < calls.size(); ++i)
    if (calls[i].rfind("compose exec -T postgres pg_restore ", 0) == 0 && calls[i].find("--list") == std::string::npos)
      restored = std::min(restored, i);
  EXPECT_LT(retag, restored) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls.back().rfind("compose ps", 0), 0u);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "compose up -d"), 2);
}

// With backups encrypted, the one taken before an update stays plain: the
// rollback restores it on its own, with no passphrase.
TEST_F(Update, WithEncryptionOnTheBackupBeforeAnUpdateStaysPlainForItsRollback) {
  auto on = postJSON(*installer, "/api/schedule", R"({"encrypted":true,"passphrase":"una passphrase lunga"})");
  ASSERT_EQ(on->status, 200) << on->body;
  engineAnswers(true, fixture("ps-all-backend-unhealthy.json"));
  ASSERT_EQ(postJSON(*installer, "/api/update")->status, 202);
  nlohmann::json p = finishedRun(*installer);
  ASSERT_EQ(p["outcome"], "rolledBack") << p.dump(2);
  nlohmann::json list = answerDocument(*installer, "/api/backups");
  ASSERT_EQ(list["backups"].size(), 1u) << list.dump();
  EXPECT_EQ(list["backups"][0]["kind"], "preUpdate");
  EXPECT_EQ(list["backups"][0]["encrypted"], false);
  EXPECT_EQ(readFile(docker.dir() + "/stdin.pgrestore"), "PGDMP fake dump of vemra\n");
}

// The way back fails too: the run says so plainly and where the backup is,
// and does not claim to have rolled back.
TEST_F(Update, AFailedRollbackSaysSoAndNamesTheBackup) {
  engineAnswers(true, fixture("ps-all-backend-unhealthy.json"), true);
  ASSERT_EQ(postJSON(*installer, "/api/update")->status, 202);
  nlohmann::json p = finishedRun(*installer);
  ASSERT_EQ(p["phase"], "error") << p.dump(2);
  EXPECT_EQ(p["rolledBack"], false);
  EXPECT_EQ(p["outcome"], "rollbackFailed");
  std::string error = p["error"];
  EXPECT_NE(error.find("non è riuscito nemmeno il ritorno alla versione precedente"), std::string::npos) << error;
  EXPECT_NE(error.find(installer->workDir() + "/backups/vemra-backup-"), std::string::npos) << error;
  EXPECT_EQ(stepStates(p).back(), "rollback:failed");
}

// A re-run of the install form over a stack that holds data: a backup
// first, and the same way back when the new stack is not ready.
TEST_F(Update, AnInstallOverExistingDataIsBackedUpFirstAndRolledBack) {
  engineAnswers(false, fixture("ps-all-backend-unhealthy.json"));
  std::string envBefore = readFile(installer->workDir() + "/.env");
  ASSERT_EQ(installer->client()->post("/api/install", R"({"httpPort":"8080"})", "application/json")->status, 202);
  nlohmann::json p = finishedRun(*installer);
  ASSERT_EQ(p["phase"], "error") << p.dump(2);
  EXPECT_EQ(p["action"], "install");
  EXPECT_EQ(p["outcome"], "rolledBack");
  EXPECT_EQ(stepStates(p), (std::vector<std::string>{"backup:done", "files:done", "download:done", "start:done",
                                                      "ready:failed", "rollback:done"}));
  EXPECT_NE(p["error"].get<std::string>().find("La nuova installazione non è riuscita"), std::string::npos);
  EXPECT_EQ(readFile(installer->workDir() + "/.env"), envBefore) << "the settings of before are back";
}

}  // namespace
