// The day-two actions against the real Docker Engine with Compose v2, a real
// PostgreSQL and stand-in images from the harness's local registry: an
// update to a good version and to a failing one (which rolls back by
// itself), stop and start, and the uninstall with and without the data.
// Rows written with psql in the database container are the proof that
// nothing is lost. The program runs inside the harness's network namespace
// (tests/real_docker/harness.sh exec).
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "process.h"
#include "real_docker_support.h"
#include "test_support.h"

namespace {

using namespace testing_support;
using namespace real_docker;
using namespace std::chrono_literals;

// The backend is "<registry>-backend:<tag>".
std::string backendImage(const std::string& tag) { return imageRegistry() + "-backend:" + tag; }

// Makes the image under `tag` the registry's backend "latest", as a
// release of a new version would, and leaves this engine's own "latest" as
// it was: the new version reaches it only through a pull.
void publishBackendAsLatest(const std::string& tag) {
  processResult local = run({"docker", "image", "inspect", "--format", "{{.Id}}", backendImage("latest")}, "",
                            outputMode::stdoutOnly);
  std::string localId = local.ok() ? lines(local.output).at(0) : "";
  std::vector<std::vector<std::string>> steps = {{"docker", "pull", "-q", backendImage(tag)},
                                                 {"docker", "tag", backendImage(tag), backendImage("latest")},
                                                 {"docker", "push", "-q", backendImage("latest")}};
  if (!localId.empty()) steps.push_back({"docker", "tag", localId, backendImage("latest")});
  else steps.push_back({"docker", "image", "rm", backendImage("latest")});
  for (const std::vector<std::string>& step : steps) {
    processResult r = run(step);
    ASSERT_TRUE(r.ok()) << r.error << "\n" << r.output;
  }
}

nlohmann::json getJSON(int port, const std::string& path) {
  httpClient c(port, 60s);
  auto res = c.get(path, {{"Host", "127.0.0.1:" + std::to_string(port)}});
  if (!res || res->status != 200) return nlohmann::json();
  return nlohmann::json::parse(res->body, nullptr, false);
}

httpResult post(int port, const std::string& path, const std::string& body = "{}") {
  httpClient c(port, 60s);
  return c.post(path, body, "application/json", {{"Host", "127.0.0.1:" + std::to_string(port)}});
}

// The run's progress once it ended; the bound only keeps a broken run from
// hanging the test.
nlohmann::json finishedRun(int port) {
  nlohmann::json p;
  eventually(
      [&] {
        p = getJSON(port, "/api/progress");
        return p.is_object() && (p["phase"] == "done" || p["phase"] == "error");
      },
      15min);
  return p;
}

// Starts a run through `path` and waits for its end.
nlohmann::json runAction(int port, const std::string& path, const std::string& body = "{}") {
  auto res = post(port, path, body);
  if (!res || res->status != 202) return {{"phase", "refused"}, {"answer", res ? res->body : ""}};
  return finishedRun(port);
}

const std::string installBody =
    R"({"hostname":"localhost","httpPort":"8080","httpsPort":"8443","adminEmail":"admin@example.com"})";

std::string backendDigest(int port) {
  nlohmann::json stack = getJSON(port, "/api/stack");
  for (const auto& s : stack["services"])
    if (s["name"] == "backend") return s["digest"];
  return "";
}

class StackActions : public real_docker::realDockerTest {
 protected:
  void SetUp() override {
    realDockerTest::SetUp();
    if (!ready()) return;
    installerProcess::options opts;
    opts.extraEnv = {{"PATH", path}, {"VEMRA_IMAGE_REGISTRY", imageRegistry()}};
    opts.fakeDockerOnPath = false;
    installer = std::make_unique<installerProcess>(desktop, opts);
    port = installer->port();
    dir = installer->workDir();
    addComposeOverride(dir);
  }

  void TearDown() override {
    if (!installer) return;
    // The registry's latest backend is the original again for the next test.
    publishBackendAsLatest("original");
    if (fileExists(dir + "/docker-compose.yml")) run({"docker", "compose", "down", "--volumes", "--timeout", "2"}, dir);
    processResult left = run({"docker", "volume", "ls", "--quiet"}, "", outputMode::stdoutOnly);
    EXPECT_EQ(left.output, "") << "left behind";
    if (!left.output.empty()) run({"docker", "compose", "-p", "vemra", "down", "--volumes", "--timeout", "2"}, "/");
  }

  processResult psql(const std::string& sql) {
    return run({"docker", "compose", "exec", "-T", "postgres", "psql", "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1",
                "-U", "vemra", "-d", "vemra", "-c", sql},
               dir);
  }

  void installWithRows() {
    nlohmann::json done = runAction(port, "/api/install", installBody);
    ASSERT_EQ(done["phase"], "done") << done.dump(2);
    processResult wrote = psql(
        "CREATE TABLE notes (id int PRIMARY KEY, body text); INSERT INTO notes VALUES (1, 'prima'), (2, 'è la seconda');");
    ASSERT_TRUE(wrote.ok()) << wrote.error << "\n" << wrote.output;
  }

  std::string rows() {
    processResult read = psql("SELECT id, body FROM notes ORDER BY id");
    return read.ok() ? read.output : "(" + read.error + ") " + read.output;
  }

  std::vector<std::string> volumes() {
    processResult ls = run({"docker", "volume", "ls", "--quiet"}, "", outputMode::stdoutOnly);
    return lines(ls.output);
  }

  std::string containerState(const std::string& name) {
    return run({"docker", "inspect", "--format", "{{.State.Status}}", name}, "", outputMode::stdoutOnly).output;
  }

  std::unique_ptr<installerProcess> installer;
  int port = 0;
  std::string dir;
};

const std::string keptRows = "1|prima\n2|è la seconda\n";

// Nothing new: the update says so and restarts nothing. A good new backend:
// it runs, under its own digest, and the rows are still there.
TEST_F(StackActions, AnUpdateToAGoodVersionRunsItAndKeepsTheRows) {
  installWithRows();
  std::string before = backendDigest(port);
  ASSERT_NE(before, "");
  std::string startedAt =
      run({"docker", "inspect", "--format", "{{.State.StartedAt}}", "vemra-backend-1"}, "", outputMode::stdoutOnly).output;

  nlohmann::json same = runAction(port, "/api/update");
  EXPECT_EQ(same["phase"], "done") << same.dump(2);
  EXPECT_NE(same["log"].get<std::string>().find("vemra è già aggiornato"), std::string::npos) << same["log"];
  EXPECT_EQ(run({"docker", "inspect", "--format", "{{.State.StartedAt}}", "vemra-backend-1"}, "",
                outputMode::stdoutOnly).output,
            startedAt)
      << "nothing restarts when nothing changed";

  publishBackendAsLatest("good-update");
  nlohmann::json updated = runAction(port, "/api/update");
  ASSERT_EQ(updated["phase"], "done") << updated.dump(2);
  EXPECT_EQ(updated["action"], "update");
  EXPECT_EQ(updated["rolledBack"], false);
  for (const auto& step : updated["steps"]) EXPECT_EQ(step["state"], "done") << updated["steps"].dump();
  std::string after = backendDigest(port);
  EXPECT_NE(after, "");
  EXPECT_NE(after, before);
  EXPECT_EQ(rows(), keptRows);
  nlohmann::json backups = getJSON(port, "/api/backups");
  ASSERT_EQ(backups["backups"].size(), 1u) << backups.dump(2);
  EXPECT_EQ(backups["backups"][0]["kind"], "preUpdate");
  // The version that ran before is kept under its local tag.
  EXPECT_TRUE(run({"docker", "image", "inspect", "vemra-previous/backend:previous"}).ok());
}

// A new backend that never starts: the update brings the previous version
// back by itself, with the rows written before it, and says so.
TEST_F(StackActions, AnUpdateToAFailingVersionRollsBackWithTheRows) {
  installWithRows();
  std::string before = backendDigest(port);
  ASSERT_NE(before, "");

  publishBackendAsLatest("exits");
  nlohmann::json failed = runAction(port, "/api/update");
  ASSERT_EQ(failed["phase"], "error") << failed.dump(2);
  EXPECT_EQ(failed["rolledBack"], true) << failed.dump(2);
  std::string error = failed["error"];
  EXPECT_NE(error.find("L'aggiornamento non è riuscito"), std::string::npos) << error;
  EXPECT_NE(error.find("tornato alla versione precedente"), std::string::npos) << error;
  EXPECT_NE(error.find("backend"), std::string::npos) << error;
  EXPECT_TRUE(failed["diagnosis"].is_object()) << failed.dump(2);
  EXPECT_EQ(backendDigest(port), before);
  EXPECT_EQ(rows(), keptRows);
  EXPECT_EQ(run({"docker", "inspect", "--format", "{{.State.Health.Status}}", "vemra-backend-1"}, "",
                outputMode::stdoutOnly).output,
            "healthy\n");
}

// Stop removes no container; start brings the stack back ready.
TEST_F(StackActions, StopKeepsTheContainersAndStartBringsThemBackReady) {
  installWithRows();
  nlohmann::json stopped = runAction(port, "/api/stack/stop");
  ASSERT_EQ(stopped["phase"], "done") << stopped.dump(2);
  for (const char* name : {"vemra-postgres-1", "vemra-backend-1", "vemra-frontend-1", "vemra-reverse-proxy-1"})
    EXPECT_EQ(containerState(name), "exited\n") << name;

  nlohmann::json started = runAction(port, "/api/stack/start");
  ASSERT_EQ(started["phase"], "done") << started.dump(2);
  EXPECT_EQ(started["url"], "http://localhost:8080");
  nlohmann::json stack = getJSON(port, "/api/stack");
  for (const auto& s : stack["services"]) EXPECT_EQ(s["container"], s["health"] == "" ? "running" : "healthy") << s;
  EXPECT_EQ(rows(), keptRows);
}

// The default uninstall keeps the volumes: a reinstall shows the old rows.
// Deleting the data is refused without the hostname, and with it removes
// the volumes.
TEST_F(StackActions, UninstallKeepsTheDataUnlessToldAndConfirmed) {
  installWithRows();
  nlohmann::json removed = runAction(port, "/api/uninstall");
  ASSERT_EQ(removed["phase"], "done") << removed.dump(2);
  EXPECT_EQ(run({"docker", "ps", "--all", "--quiet"}, "", outputMode::stdoutOnly).output, "");
  std::vector<std::string> kept = volumes();
  EXPECT_NE(std::find(kept.begin(), kept.end(), "vemra_vemra_postgres_data"), kept.end());
  EXPECT_TRUE(fileExists(dir + "/.env"));

  nlohmann::json again = runAction(port, "/api/install", installBody);
  ASSERT_EQ(again["phase"], "done") << again.dump(2);
  EXPECT_EQ(rows(), keptRows);

  auto refused = post(port, "/api/uninstall", R"({"deleteData":true})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  refused = post(port, "/api/uninstall", R"({"deleteData":true,"confirm":"vemra.example.com"})");
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(rows(), keptRows) << "a refused deletion touches nothing";

  nlohmann::json deleted = runAction(port, "/api/uninstall", R"({"deleteData":true,"confirm":"localhost"})");
  ASSERT_EQ(deleted["phase"], "done") << deleted.dump(2);
  EXPECT_TRUE(volumes().empty()) << ::testing::PrintToString(volumes());
}

}  // namespace
