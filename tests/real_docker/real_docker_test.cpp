// Install runs against the real Docker Engine with Compose v2, the real
// Caddy and stand-in images from a local registry (tests/real_docker/
// harness.sh). The program runs inside the harness's network namespace,
// where only loopback exists: the installer, the stack's published ports
// and these requests all meet on its 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "process.h"
#include "real_docker_support.h"
#include "test_support.h"

namespace {

using namespace testing_support;
using namespace real_docker;
using namespace std::chrono_literals;


// The phase once it is "done" or "error"; the bound only keeps a broken run
// from hanging the test (a backend that turns unhealthy takes its ten
// healthchecks, ten seconds apart as shipped).
std::string finalPhase(int port, std::chrono::milliseconds limit = 7min) {
  std::string phase;
  eventually(
      [&] {
        nlohmann::json doc = status(port);
        phase = doc.is_object() ? doc.value("phase", "") : "";
        return phase == "done" || phase == "error";
      },
      limit);
  return phase;
}

nlohmann::json getJSON(int port, const std::string& path) {
  httpClient c(port, std::chrono::seconds(30));
  auto res = c.get(path, {{"Host", "127.0.0.1:" + std::to_string(port)}});
  if (!res || res->status != 200) return nlohmann::json();
  return nlohmann::json::parse(res->body, nullptr, /*allow_exceptions=*/false);
}

std::string installBody(const std::string& httpPort, const std::string& httpsPort, const std::string& smtpPass = "") {
  nlohmann::json body = {{"hostname", "localhost"}, {"httpPort", httpPort},     {"httpsPort", httpsPort},
                         {"adminEmail", "admin@example.com"}, {"smtpHost", "smtp.example.com"},
                         {"smtpPort", "587"},      {"smtpUser", "vemra"},       {"smtpPass", smtpPass},
                         {"smtpTls", true}};
  return body.dump();
}

// A request as the browser sends it for an address such as
// http://localhost:8080: to loopback, with the address's host in Host.
struct page {
  int status = 0;
  std::string body;
  std::string location;
};
page fetch(const std::string& url, const std::string& path) {
  // url: http://localhost or http://localhost:PORT
  const std::string prefix = "http://localhost";
  page p;
  if (url.rfind(prefix, 0) != 0) return p;
  std::string rest = url.substr(prefix.size());
  int port = rest.empty() ? 80 : std::atoi(rest.c_str() + 1);
  httpClient c(port, std::chrono::seconds(15));
  auto res = c.get(path, {{"Host", url.substr(std::string("http://").size())}});
  if (!res) return p;
  p.status = res->status;
  p.body = res->body;
  p.location = res->header("Location");
  return p;
}

// Holds a TCP port on 0.0.0.0, as another program on the machine would.
class portHolder {
 public:
  explicit portHolder(int port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    held = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 8) == 0;
  }
  ~portHolder() { close(fd); }
  bool ok() const { return held; }

 private:
  int fd = -1;
  bool held = false;
};

// Every test starts its own installer with the real docker and removes its
// stack (containers, network, volumes) when it ends, whatever happened.
class RealDocker : public real_docker::realDockerTest {
 protected:
  void TearDown() override {
    if (!daemonAnswers() && !harness().empty()) run({harness(), harnessState(), "daemon-start"});
    for (const std::string& dir : workDirs)
      if (fileExists(dir + "/docker-compose.yml")) {
        processResult down = run({"docker", "compose", "down", "--volumes", "--timeout", "2"}, dir);
        EXPECT_TRUE(down.ok()) << down.output;
      }
    // Nothing may be left for the next test (the volumes' names are the same).
    processResult left = run({"docker", "volume", "ls", "--quiet"}, "", outputMode::stdoutOnly);
    EXPECT_EQ(left.output, "") << "left behind";
    if (!left.output.empty()) run({"docker", "compose", "-p", "vemra", "down", "--volumes", "--timeout", "2"}, "/");
  }

  // An installer with the real docker; `home` shares an earlier one's home.
  // It lives as long as the test (its home holds the stack's files, which
  // TearDown needs).
  installerProcess* startInstaller(std::map<std::string, std::string> env = {}, const std::string& home = "") {
    env["PATH"] = path;
    env["VEMRA_IMAGE_REGISTRY"] = imageRegistry();
    if (!home.empty()) env["HOME"] = home;
    installerProcess::options opts;
    opts.extraEnv = env;
    opts.fakeDockerOnPath = false;
    installers.push_back(std::make_unique<installerProcess>(desktop, opts));
    installerProcess* p = installers.back().get();
    workDirs.push_back((home.empty() ? p->home() : home) + "/.config/vemra");
    addComposeOverride(workDirs.back());
    return p;
  }

  static httpResult postInstall(const installerProcess& installer, const std::string& body) {
    httpClient c(installer.port(), std::chrono::seconds(30));
    return c.post("/api/install", body, "application/json",
                  {{"Host", "127.0.0.1:" + std::to_string(installer.port())}});
  }

  // Starts a run and waits for its end; the final phase.
  static std::string install(const installerProcess& installer, const std::string& body) {
    auto res = postInstall(installer, body);
    if (!res || res->status != 202) return "refused";
    return finalPhase(installer.port());
  }

  std::vector<std::string> workDirs;
  std::vector<std::unique_ptr<installerProcess>> installers;
};

std::string envValue(const std::string& envFileText, const std::string& name) {
  for (const std::string& line : lines(envFileText))
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  return "";
}

// --- a first install ---------------------------------------------------

struct portsCase {
  std::string http, https, url;
};

class FirstInstall : public RealDocker, public ::testing::WithParamInterface<portsCase> {};

// The announced address serves the frontend through the real proxy, and the
// backend's API behind the same address, without a redirect.
TEST_P(FirstInstall, ServesTheFrontendAndTheBackendAtTheAnnouncedAddress) {
  const portsCase& c = GetParam();
  auto installer = startInstaller();
  ASSERT_EQ(install(*installer, installBody(c.http, c.https)), "done") << status(installer->port()).dump(2);
  nlohmann::json doc = status(installer->port());
  EXPECT_EQ(doc["url"], c.url);
  EXPECT_EQ(doc["error"], "");

  page front = fetch(c.url, "/");
  EXPECT_EQ(front.status, 200) << "Location: " << front.location;
  EXPECT_NE(front.body.find("vemra-frontend stand-in"), std::string::npos) << front.body;
  page health = fetch(c.url, "/healthz");
  EXPECT_EQ(health.status, 200) << "Location: " << health.location;
  EXPECT_EQ(health.body, "ok\n");
}

INSTANTIATE_TEST_SUITE_P(Ports, FirstInstall,
                         ::testing::Values(portsCase{"80", "443", "http://localhost"},
                                           portsCase{"8080", "8443", "http://localhost:8080"}),
                         [](const auto& info) { return "http" + info.param.http; });

// What the user typed reaches the backend exactly: Compose's .env reading
// must neither trim, cut at " #", interpolate "$" nor undo the backslash.
TEST_F(RealDocker, AnAwkwardSMTPPasswordReachesTheBackendByteForByte) {
  const std::string password = "  pa$$ #1 \"x\"\\\t  ";
  auto installer = startInstaller();
  ASSERT_EQ(install(*installer, installBody("8080", "8443", password)), "done") << status(installer->port()).dump(2);

  processResult inspect =
      run({"docker", "inspect", "--format", "{{json .Config.Env}}", "vemra-backend-1"}, "", outputMode::stdoutOnly);
  ASSERT_TRUE(inspect.ok()) << inspect.error;
  nlohmann::json env = nlohmann::json::parse(inspect.output, nullptr, false);
  ASSERT_TRUE(env.is_array()) << inspect.output;
  std::optional<std::string> seen;
  for (const auto& e : env) {
    std::string entry = e.get<std::string>();
    if (entry.rfind("VEMRA_SMTP_PASSWORD=", 0) == 0) seen = entry.substr(entry.find('=') + 1);
  }
  ASSERT_TRUE(seen.has_value()) << inspect.output;
  EXPECT_EQ(*seen, password);
}

// The database keeps the password it was created with; a second run in the
// same folder (here with another HTTP port, so Compose recreates the
// containers) must hand the backend that same password, or it never becomes
// healthy.
TEST_F(RealDocker, ASecondRunKeepsTheSecretsAndTheBackendStaysHealthy) {
  auto first = startInstaller();
  ASSERT_EQ(install(*first, installBody("8080", "8443")), "done") << status(first->port()).dump(2);
  std::string home = first->home();
  std::string envBefore = readFile(workDirs.back() + "/.env");
  first->kill(SIGTERM);
  first->wait();

  auto second = startInstaller({}, home);
  ASSERT_EQ(install(*second, installBody("8081", "8443")), "done") << status(second->port()).dump(2);
  std::string envAfter = readFile(workDirs.back() + "/.env");
  EXPECT_EQ(envValue(envAfter, "VEMRA_DB_PASSWORD"), envValue(envBefore, "VEMRA_DB_PASSWORD"));
  EXPECT_EQ(envValue(envAfter, "VEMRA_JWT_SECRET"), envValue(envBefore, "VEMRA_JWT_SECRET"));
  EXPECT_EQ(status(second->port())["url"], "http://localhost:8081");

  processResult health = run({"docker", "inspect", "--format", "{{.State.Health.Status}}", "vemra-backend-1"}, "",
                             outputMode::stdoutOnly);
  EXPECT_EQ(health.output, "healthy\n");
  page api = fetch("http://localhost:8081", "/healthz");
  EXPECT_EQ(api.status, 200);
}

// Rows written into the real database with psql in its container are there
// after a second run in the same folder, which recreates the containers
// (another HTTP port) but keeps the data volume.
TEST_F(RealDocker, RowsInTheDatabaseSurviveASecondRun) {
  auto first = startInstaller();
  ASSERT_EQ(install(*first, installBody("8080", "8443")), "done") << status(first->port()).dump(2);
  std::string home = first->home();
  std::string dir = workDirs.back();
  auto psql = [&](const std::string& sql) {
    return run({"docker", "compose", "exec", "-T", "postgres", "psql", "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1",
                "-U", "vemra", "-d", "vemra", "-c", sql},
               dir);
  };
  processResult wrote =
      psql("CREATE TABLE notes (id int PRIMARY KEY, body text); INSERT INTO notes VALUES (1, 'prima'), (2, 'è la seconda');");
  ASSERT_TRUE(wrote.ok()) << wrote.error << "\n" << wrote.output;
  first->kill(SIGTERM);
  first->wait();

  auto second = startInstaller({}, home);
  ASSERT_EQ(install(*second, installBody("8081", "8443")), "done") << status(second->port()).dump(2);
  processResult read = psql("SELECT id, body FROM notes ORDER BY id");
  ASSERT_TRUE(read.ok()) << read.error << "\n" << read.output;
  EXPECT_EQ(read.output, "1|prima\n2|è la seconda\n");
}

// A stopped daemon: the checks tell it apart from a missing Docker, a run
// fails, and once the daemon is back a retry in the same installer works.
TEST_F(RealDocker, AStoppedDaemonIsReportedAndARetryAfterItStartsSucceeds) {
  processResult stop = run({harness(), harnessState(), "daemon-stop"});
  ASSERT_TRUE(stop.ok()) << stop.output;
  auto installer = startInstaller();

  nlohmann::json checks = getJSON(installer->port(), "/api/checks");
  EXPECT_EQ(checks["docker"]["state"], "daemonDown") << checks.dump(2);
  EXPECT_EQ(install(*installer, installBody("8080", "8443")), "error");
  nlohmann::json failed = status(installer->port());
  EXPECT_NE(failed["error"], "");

  processResult start = run({harness(), harnessState(), "daemon-start"});
  ASSERT_TRUE(start.ok()) << start.output;
  checks = getJSON(installer->port(), "/api/checks");
  EXPECT_EQ(checks["docker"]["state"], "ready") << checks.dump(2);
  EXPECT_EQ(install(*installer, installBody("8080", "8443")), "done") << status(installer->port()).dump(2);
}

// Something else listening on the HTTP port: the run fails and the progress
// explains it as a port in use.
TEST_F(RealDocker, ATakenHTTPPortFailsTheRunWithAPortInUseDiagnosis) {
  portHolder other(8080);
  ASSERT_TRUE(other.ok());
  auto installer = startInstaller();
  EXPECT_EQ(install(*installer, installBody("8080", "8443")), "error");
  nlohmann::json progress = getJSON(installer->port(), "/api/progress");
  ASSERT_TRUE(progress.is_object());
  ASSERT_TRUE(progress["diagnosis"].is_object()) << progress.dump(2);
  EXPECT_EQ(progress["diagnosis"]["kind"], "portInUse") << progress.dump(2);
}

// A backend that exits at once (and keeps restarting), and one that runs but
// never passes its healthcheck: the run ends in an error naming it, and the
// log shows the service's own last lines.
struct failingCase {
  std::string tag;
  std::string logLine;  // what the stand-in backend prints
  bool unhealthySoon = false;  // the tests' override lets Docker call it unhealthy soon
};

class FailingBackend : public RealDocker, public ::testing::WithParamInterface<failingCase> {};

TEST_P(FailingBackend, EndsTheRunWithAnErrorNamingTheBackend) {
  auto installer = startInstaller({{"VEMRA_IMAGE_TAG", GetParam().tag}});
  addComposeOverride(workDirs.back(), GetParam().unhealthySoon);
  ASSERT_EQ(install(*installer, installBody("8080", "8443")), "error");
  nlohmann::json doc = status(installer->port());
  std::string error = doc["error"];
  EXPECT_NE(error.find("backend"), std::string::npos) << error;
  EXPECT_EQ(error.find("postgres"), std::string::npos) << error;
  std::string log = doc["log"];
  EXPECT_NE(log.find(GetParam().logLine), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Tags, FailingBackend,
                         ::testing::Values(failingCase{"exits", "cannot load configuration"},
                                           failingCase{"unhealthy", "waiting for the database migrations", true}),
                         [](const auto& info) { return info.param.tag; });

}  // namespace
