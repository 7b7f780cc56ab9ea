// A Docker that never answers, on each kind of call: the routes that ask it
// answer with "Docker non risponde" once the call's limit passes, a run
// ends in error at the step that asked, and the routes that ask Docker
// nothing answer meanwhile. The limits are made short for the hung kind
// alone, through the variable only tests set (docker.h); nothing here
// measures time: only the order of events and the outcomes are checked.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "samples.h"
#include "test_support.h"

namespace {

using namespace testing_support;

std::unique_ptr<installerProcess> startWith(const fakeDocker& docker, const std::string& limits) {
  installerProcess::options opts;
  opts.extraEnv["VEMRA_TEST_DOCKER_LIMITS"] = limits;
  return std::make_unique<installerProcess>(docker, opts);
}

void markInstalledWithCompose(const installerProcess& installer) {
  std::filesystem::create_directories(installer.workDir());
  writeFile(installer.workDir() + "/.env", installedEnv, 0600);
  writeFile(installer.workDir() + "/docker-compose.yml", "services: {}\n");
}

std::string stepState(const nlohmann::json& progress, const std::string& id) {
  for (const auto& s : progress["steps"])
    if (s["id"] == id) return s["state"];
  return "";
}

// ---- Routes that ask Docker ----

struct hungRouteCase {
  const char* name;
  const char* hung;    // the fake's key that never answers
  const char* limits;  // the short limit of the kind that asks it
  bool installed;
  const char* method;
  const char* path;
  int status;            // the answer once the limit passed
  const char* contains;  // in its body
};

class HungRoute : public ::testing::TestWithParam<hungRouteCase> {};

TEST_P(HungRoute, AnswersThatDockerDoesNotAnswer) {
  const hungRouteCase& c = GetParam();
  fakeDocker docker;
  auto installer = startWith(docker, c.limits);
  if (c.installed) markInstalledWithCompose(*installer);
  docker.hang(c.hung);
  auto res = std::string(c.method) == "POST" ? installer->client()->post(c.path, "{}", "application/json")
                                             : installer->client()->get(c.path);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, c.status) << res->body;
  EXPECT_NE(res->body.find(c.contains), std::string::npos) << res->body;
}

INSTANTIATE_TEST_SUITE_P(
    EachKind, HungRoute,
    ::testing::Values(
        hungRouteCase{"status", "version", "probe=500", false, "GET", "/api/status", 200, "\"dockerOk\":false"},
        hungRouteCase{"checksProbe", "version", "probe=500", false, "GET", "/api/checks", 200, "\"state\":\"noAnswer\""},
        hungRouteCase{"checksDaemon", "server", "daemon=500", false, "GET", "/api/checks", 200, "Docker non risponde"},
        hungRouteCase{"stack", "psall", "stack=500", true, "GET", "/api/stack", 200, "\"dockerAnswers\":false"},
        hungRouteCase{"stackDisk", "df", "stack=500", true, "GET", "/api/stack", 200, "\"dockerAnswers\":false"},
        hungRouteCase{"logs", "logs", "logs=500", true, "GET", "/api/logs?service=backend", 504, "Docker non risponde"},
        hungRouteCase{"installOverData", "config", "brief=500", true, "POST", "/api/install", 503, "Docker non risponde"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Runs whose step asks Docker ----

struct hungRunCase {
  const char* name;
  const char* hung;
  const char* limits;
  bool installed;
  const char* path;
  const char* step;  // the step the run fails at
};

class HungRun : public ::testing::TestWithParam<hungRunCase> {};

TEST_P(HungRun, EndsInErrorAtItsStep) {
  const hungRunCase& c = GetParam();
  fakeDocker docker;
  auto installer = startWith(docker, c.limits);
  if (c.installed) markInstalledWithCompose(*installer);
  docker.hang(c.hung);
  auto res = installer->client()->post(c.path, "{}", "application/json");
  ASSERT_TRUE(res) << res.error();
  ASSERT_EQ(res->status, 202) << res->body;
  nlohmann::json p = endedRun(*installer);
  EXPECT_EQ(p["phase"], "error");
  EXPECT_EQ(stepState(p, c.step), "failed") << p.dump();
  EXPECT_NE(p["error"].get<std::string>().find("Docker non risponde"), std::string::npos) << p["error"];
  // The run has ended: the next one is taken.
  docker.reset(c.hung);
  auto next = installer->client()->post("/api/backup", "{}", "application/json");
  ASSERT_TRUE(next);
  EXPECT_NE(next->status, 409) << next->body;
}

INSTANTIATE_TEST_SUITE_P(
    EachKind, HungRun,
    ::testing::Values(hungRunCase{"pull", "pull", "pull=500", false, "/api/install", "download"},
                      hungRunCase{"up", "up", "up=500", false, "/api/install", "start"},
                      // A ps asked before the readiness watch's bound keeps its
                      // own limit, and the watch ends when that passes.
                      hungRunCase{"ps", "ps", "ps=500,readyFirst=800", false, "/api/install", "ready"},
                      hungRunCase{"psAll", "psall", "ps=500,readyAll=800", false, "/api/install", "ready"},
                      hungRunCase{"dump", "dump", "dump=500", true, "/api/backup", "backup"},
                      hungRunCase{"stop", "stop", "stop=500", true, "/api/stack/stop", "stop"}),
    [](const auto& info) { return std::string(info.param.name); });

// A restore whose pg_restore never answers, from the list and from an
// upload: it ends in error at its restore step, backend and frontend are
// started again, and the next run is taken.
TEST(HungRestore, EndsInErrorAtItsStepAndStartsTheStackAgain) {
  for (bool uploaded : {false, true}) {
    SCOPED_TRACE(uploaded ? "uploaded" : "from the list");
    fakeDocker docker;
    auto installer = startWith(docker, "restore=500");
    ASSERT_EQ(installer->client()->post("/api/install", "{}", "application/json")->status, 202);
    ASSERT_EQ(endedRun(*installer)["phase"], "done");
    ASSERT_EQ(installer->client()->post("/api/backup", "{}", "application/json")->status, 202);
    ASSERT_EQ(endedRun(*installer)["phase"], "done");
    auto list = installer->client()->get("/api/backups");
    ASSERT_TRUE(list);
    std::string name = nlohmann::json::parse(list->body)["backups"][0]["name"];

    docker.hang("pgrestore");
    size_t before = docker.callArgs().size();
    auto res = uploaded ? installer->client()->post("/api/restore/upload",
                                                    readFile(installer->workDir() + "/backups/" + name),
                                                    "application/octet-stream")
                        : installer->client()->post("/api/restore", R"({"name":")" + name + R"(","confirm":true})",
                                                    "application/json");
    ASSERT_TRUE(res) << res.error();
    ASSERT_EQ(res->status, 202) << res->body;
    nlohmann::json p = endedRun(*installer);
    EXPECT_EQ(p["phase"], "error");
    EXPECT_EQ(stepState(p, "restore"), "failed") << p.dump();
    EXPECT_NE(p["error"].get<std::string>().find("vemra è di nuovo in funzione"), std::string::npos) << p["error"];
    EXPECT_NE(p["log"].get<std::string>().find("Docker non risponde"), std::string::npos) << p["log"];
    std::vector<std::string> calls = docker.callArgs();
    EXPECT_NE(std::find(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end(), "compose up -d"), calls.end());

    docker.reset("pgrestore");
    auto next = installer->client()->post("/api/backup", "{}", "application/json");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 202) << next->body;
  }
}

// The question of who publishes a taken port never holds /api/ports: it
// answers with the port taken once the question's limit passed.
TEST(HungDocker, PortsAnswerWhileTheQuestionOfTheirOwnerHangs) {
  fakeDocker docker;
  auto installer = startWith(docker, "portOwner=500");
  markInstalledWithCompose(*installer);
  docker.hang("ps");
  int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(held, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string taken = std::to_string(ntohs(addr.sin_port));
  auto res = installer->client()->get("/api/ports?http=" + taken + "&https=0");
  close(held);
  ASSERT_TRUE(res) << res.error();
  ASSERT_EQ(res->status, 200) << res->body;
  nlohmann::json doc = nlohmann::json::parse(res->body);
  EXPECT_EQ(doc["http"]["free"], false) << res->body;
  std::vector<std::string> calls = docker.callArgs();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "compose ps --format json"), calls.end()) << "its owner was not asked";
}

// ---- Routes that ask Docker nothing ----

TEST(HungDocker, RoutesThatAskNoDockerAnswerWhileDockerQuestionsHang) {
  fakeDocker docker;
  // Long enough that the hung questions are still pending when the test
  // ends them by stopping the installer.
  auto installer = startWith(docker, "stack=600000");
  markInstalledWithCompose(*installer);
  docker.hang("psall");
  constexpr int hung = 8;  // more than either pool has threads
  std::atomic<int> answered{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < hung; ++i)
    askers.emplace_back([&] {
      auto client = std::make_unique<httpClient>(installer->port());
      if (auto res = client->get("/api/stack"); res) ++answered;
    });
  ASSERT_TRUE(eventually([&] {
    int asked = 0;
    for (const std::string& a : docker.callArgs()) asked += a == "compose ps --all --format json";
    return asked >= 4;
  }));
  for (const char* path : {"/api/progress", "/api/backups", "/"}) {
    auto res = installer->client()->get(path);
    ASSERT_TRUE(res) << path << ": " << res.error();
    EXPECT_EQ(res->status, 200) << path;
  }
  EXPECT_EQ(answered.load(), 0) << "the Docker questions were still pending";
  installer->kill(SIGKILL);
  for (std::thread& t : askers) t.join();
}

}  // namespace
