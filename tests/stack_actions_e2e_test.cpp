// The manage view's routes against the real installer and the fake docker:
// the stack document, stopping and starting, a service's log and the
// uninstall, with what each refuses before anything happens.
#include <filesystem>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using namespace testing_support;

// The .env an earlier install left: a public hostname on other ports.
const std::string installedEnv =
    "VEMRA_DB_PASSWORD=c2VjcmV0cGFzc3dvcmQ\nVEMRA_JWT_SECRET=and0c2VjcmV0\n"
    "VEMRA_PUBLIC_HOSTNAME=vemra.example.com\nVEMRA_HTTP_PORT=8080\nVEMRA_HTTPS_PORT=8443\n";

void markInstalled(const installerProcess& installer) {
  std::filesystem::create_directories(installer.workDir());
  writeFile(installer.workDir() + "/.env", installedEnv, 0600);
}

nlohmann::json getJSON(const installerProcess& installer, const std::string& path) {
  auto res = installer.client()->get(path);
  if (!res || res->status != 200) return nlohmann::json();
  return nlohmann::json::parse(res->body, nullptr, false);
}

httpResult post(const installerProcess& installer, const std::string& path, const std::string& body = "{}") {
  return installer.client()->post(path, body, "application/json");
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
    p = getJSON(installer, "/api/progress");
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
  nlohmann::json doc = getJSON(installer, "/api/stack");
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
  nlohmann::json doc = getJSON(installer, "/api/stack");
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
  nlohmann::json doc = getJSON(installer, "/api/stack");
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
};

class StackRun : public ::testing::TestWithParam<runCase> {};

TEST_P(StackRun, RunsItsCommandThroughItsStepsAndEndsDone) {
  const runCase& c = GetParam();
  fakeDocker docker;
  installerProcess installer(docker);
  markInstalled(installer);
  auto res = post(installer, c.route);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 202) << res->body;
  nlohmann::json p = finishedRun(installer);
  EXPECT_EQ(p["phase"], "done") << p.dump(2);
  EXPECT_EQ(p["action"], c.action);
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
    ::testing::Values(runCase{"/api/stack/stop", "stop", "compose stop", {"stop:done"}, ""},
                      runCase{"/api/stack/start", "start", "compose up -d", {"start:done", "ready:done"},
                              "https://vemra.example.com:8443"}),
    [](const auto& info) { return info.param.action; });

TEST(StackRun, AFailedStopEndsInAnErrorNotInDone) {
  fakeDocker docker;
  docker.errors("stop", "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?\n");
  docker.exitWith("stop", 1);
  installerProcess installer(docker);
  markInstalled(installer);
  ASSERT_EQ(post(installer, "/api/stack/stop")->status, 202);
  nlohmann::json p = finishedRun(installer);
  EXPECT_EQ(p["phase"], "error");
  EXPECT_EQ(p["failedStep"], "stop");
  EXPECT_EQ(stepStates(p), std::vector<std::string>{"stop:failed"});
}

// Nothing installed: every action on the stack is refused with a reason,
// and docker is never asked.
TEST(StackRun, WithoutAnInstallationEveryActionIsRefused) {
  fakeDocker docker;
  installerProcess installer(docker);
  for (const char* route : {"/api/stack/stop", "/api/stack/start", "/api/uninstall"}) {
    auto res = post(installer, route);
    ASSERT_TRUE(res) << route;
    EXPECT_EQ(res->status, 409) << route;
    EXPECT_NE(res->body.find("non c'è un'installazione"), std::string::npos) << res->body;
  }
  auto logs = installer.client()->get("/api/logs?service=backend");
  EXPECT_EQ(logs->status, 409);
  EXPECT_TRUE(composeCalls(docker).empty()) << ::testing::PrintToString(docker.callArgs());
  EXPECT_EQ(getJSON(installer, "/api/progress")["run"], 0);
}

// One run at a time: while a start waits for its "up -d", a stop, an
// uninstall and an install are refused with the text naming the start.
TEST(StackRun, AnotherActionWhileOneRunsIsRefusedNamingIt) {
  fakeDocker docker;
  std::string gate = docker.dir() + "/gate";
  writeFile(docker.dir() + "/up.sh", "while [ ! -e '" + gate + "' ]; do sleep 0.05; done\n");
  installerProcess installer(docker);
  markInstalled(installer);
  ASSERT_EQ(post(installer, "/api/stack/start")->status, 202);
  for (const char* route : {"/api/stack/stop", "/api/stack/start", "/api/uninstall"}) {
    auto res = post(installer, route);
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
                      logsCase{"?service=backend&tail=0", 400, ""},
                      logsCase{"?service=backend&tail=-5", 400, ""},
                      logsCase{"?service=backend&tail=10%3Brm", 400, ""},
                      logsCase{"?service=backend%20postgres", 400, ""},
                      logsCase{"?service=--help", 400, ""},
                      logsCase{"", 400, ""}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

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
  auto res = post(installer, "/api/uninstall", c.body);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 202) << res->body;
  nlohmann::json p = finishedRun(installer);
  EXPECT_EQ(p["phase"], "done") << p.dump(2);
  EXPECT_EQ(p["action"], "uninstall");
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
    auto res = post(installer, "/api/uninstall", body);
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->status, 400) << body;
  }
  EXPECT_TRUE(composeCalls(docker).empty()) << ::testing::PrintToString(docker.callArgs());
  EXPECT_EQ(getJSON(installer, "/api/progress")["run"], 0);
}

}  // namespace
