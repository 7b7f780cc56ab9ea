// The real installer, started with a home of its own and the fake tools
// first on PATH, talked to over loopback HTTP.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "embedded.h"
#include "instance_lock.h"
#include "test_support.h"

namespace {

using namespace testing_support;

const char* const noPortMessage =
    "Impossibile avviare il server locale (nessuna porta libera tra 7777 e 7796). "
    "Chiudi altre istanze di vemra-installer e riprova.";

// Holds a loopback port open, as another program would.
class portHolder {
 public:
  explicit portHolder(int port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // As the installer does: a port whose earlier connections are still
    // closing (TIME_WAIT) is free for a listener.
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    held = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 1) == 0;
  }
  ~portHolder() { close(fd); }
  bool holds() const { return held; }

 private:
  int fd = -1;
  bool held = false;
};

// Holds every port of the installer's range; in a network namespace of this
// test's own (ownLoopback), so that no other test's installer is kept from
// starting, or frees a port under it.
std::vector<std::unique_ptr<portHolder>> holdEveryPort() {
  std::string why = ownLoopback();
  EXPECT_EQ(why, "");
  std::vector<std::unique_ptr<portHolder>> held;
  for (int p = 7777; p <= 7796; ++p) held.push_back(std::make_unique<portHolder>(p));
  return held;
}

TEST(StartUp, AnnouncesItsAddressOnceAndOpensTheBrowser) {
  fakeDocker docker;
  installerProcess installer(docker);
  std::string url = "http://127.0.0.1:" + std::to_string(installer.port());
  EXPECT_GE(installer.port(), 7777);
  EXPECT_LE(installer.port(), 7796);
  EXPECT_EQ(installer.standardOutput(), "vemra installer: apertura di " + url + " nel browser...\n");
  EXPECT_TRUE(eventually([&] { return installer.desktopLog() == "--- xdg-open\n" + url + "\n"; }))
      << installer.desktopLog();
  // The probe ran before the start line, and with the extended PATH.
  ASSERT_FALSE(docker.calls().empty());
  EXPECT_EQ(docker.callArgs()[0], "compose version");
  EXPECT_EQ(statusDocumentText(installer.port()),
            "{\"dockerOk\":true,\"phase\":\"check\",\"log\":\"\",\"url\":\"\",\"error\":\"\"}\n");
  EXPECT_EQ(installer.standardError(), "");
}

TEST(StartUp, DockerAvailabilityFollowsEveryProbeWithoutRestart) {
  fakeDocker docker;
  docker.exitWith("version", 1);
  installerProcess installer(docker);
  EXPECT_EQ(status(installer.port())["dockerOk"], false);
  docker.reset("version");
  EXPECT_EQ(status(installer.port())["dockerOk"], true);
  docker.killWith("version", "KILL");
  EXPECT_EQ(status(installer.port())["dockerOk"], false);
  // Every status request probes afresh.
  size_t before = docker.calls().size();
  status(installer.port());
  status(installer.port());
  EXPECT_EQ(docker.calls().size(), before + 2);
}

// Every other path outside the interface's is the page, for GET (and
// HEAD); a path under /api/ that no route has is a mistake, 404, whatever
// the method; the page refuses other methods.
TEST(StartUp, EveryOtherPathIsThePageAndAMistypedRouteIsNotFound) {
  fakeDocker docker;
  installerProcess installer(docker);
  auto client = installer.client();
  std::string_view page = embedded::read("embedded/index.html");
  ASSERT_FALSE(page.empty());
  struct pathCase {
    const char* method;
    const char* target;
    int status;
  };
  const pathCase cases[] = {
      {"GET", "/", 200},           {"GET", "/favicon.ico", 200},  {"GET", "/api", 200},
      {"GET", "/x/y?z=1", 200},    {"GET", "/api/status/", 404},  {"GET", "/api/install/", 404},
      {"GET", "/api/statusx", 404}, {"POST", "/api/statusx", 404}, {"DELETE", "/api/x", 404},
      {"POST", "/", 405},          {"PUT", "/x", 405},            {"DELETE", "/x", 405},
      {"OPTIONS", "/", 405},
  };
  for (const pathCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto res = client->request(c.method, c.target, {}, std::string(c.method) == "GET" ? "" : "{}",
                               std::string(c.method) == "GET" ? "" : "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body == page, c.status == 200) << "the page, or not, as the status says";
    if (c.status == 405) {
      EXPECT_EQ(res->header("Allow"), "GET, HEAD");
    }
  }
  auto head = client->request("HEAD", "/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(status(installer.port())["phase"], "check");
}

TEST(StartUp, ForeignHostIsRefusedAndRunsNothing) {
  fakeDocker docker;
  installerProcess installer(docker);
  size_t probes = docker.calls().size();
  for (const char* host : {"evil.example", "evil.example:7777", "127.0.0.1", "localhost:1"}) {
    for (const char* path : {"/", "/api/status", "/api/install"}) {
      httpClient c(installer.port());
      httpHeaders headers{{"Host", host}};
      auto res = std::string(path) == "/api/install" ? c.post(path, "{}", "application/json", headers)
                                                     : c.get(path, headers);
      ASSERT_TRUE(res) << host << path;
      EXPECT_EQ(res->status, 403) << host << path;
      EXPECT_EQ(res->body.find("<html"), std::string::npos);
    }
  }
  EXPECT_EQ(docker.calls().size(), probes);
  EXPECT_EQ(status(installer.port())["phase"], "check");
  // The names the page itself is reached under are served.
  httpClient c(installer.port());
  auto res = c.get("/api/status", {{"Host", "localhost:" + std::to_string(installer.port())}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(StartUp, TakenPortMovesOnToTheNextOne) {
  // Hold the first port that is free now; the installer must pass over it.
  // In a network namespace of this test's own: another test's installer
  // that ends meanwhile would free a lower port.
  ASSERT_EQ(ownLoopback(), "");
  std::unique_ptr<portHolder> held;
  int heldPort = 0;
  for (int p = 7777; p <= 7795 && !held; ++p) {
    auto h = std::make_unique<portHolder>(p);
    if (h->holds()) held = std::move(h), heldPort = p;
  }
  ASSERT_TRUE(held) << "no free port in the range to hold";
  fakeDocker docker;
  installerProcess installer(docker);
  EXPECT_GT(installer.port(), heldPort);
  std::string url = "http://127.0.0.1:" + std::to_string(installer.port());
  EXPECT_EQ(installer.standardOutput(), "vemra installer: apertura di " + url + " nel browser...\n");
  EXPECT_TRUE(eventually([&] { return installer.desktopLog() == "--- xdg-open\n" + url + "\n"; }));
}

TEST(StartUp, NoFreePortIsReportedAndEndsWithStatusOne) {
  auto held = holdEveryPort();
  fakeDocker docker;
  installerProcess::options opts;
  opts.waitForStartLine = false;
  installerProcess installer(docker, opts);
  EXPECT_EQ(installer.wait(), 1);
  EXPECT_EQ(installer.standardOutput(), "");
  EXPECT_EQ(installer.standardError(), std::string("vemra installer: ") + noPortMessage + "\n");
  // The alert carries the same message; no browser is opened.
  std::string log = installer.desktopLog();
  EXPECT_NE(log.find("--- zenity\n"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string(noPortMessage) + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("xdg-open"), std::string::npos) << log;
}

TEST(StartUp, WithoutADisplayTheFatalReportIsTheStandardErrorLineAlone) {
  auto held = holdEveryPort();
  fakeDocker docker;
  installerProcess::options opts;
  opts.waitForStartLine = false;
  opts.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
  installerProcess installer(docker, opts);
  EXPECT_EQ(installer.wait(), 1);
  EXPECT_EQ(installer.standardError(), std::string("vemra installer: ") + noPortMessage + "\n");
  EXPECT_EQ(installer.desktopLog(), "");
}

// ---- One installer per folder ----

// Options for an installer of the same user as `first` (the same home).
installerProcess::options sameUserAs(const installerProcess& first) {
  installerProcess::options opts;
  opts.extraEnv["HOME"] = first.home();
  opts.waitForStartLine = false;
  return opts;
}

// The installer lock file of the user whose home is `home`.
std::string lockFileIn(const std::string& home) { return home + "/.config/vemra/" + std::string(instanceLockName); }

// A second start shows the first one's page and ends, listening nowhere:
// every other port of the range is held, so a second that listened before
// it looked would fail for want of a port.
TEST(StartUp, ASecondStartOpensTheFirstOneAndEnds) {
  ASSERT_EQ(ownLoopback(), "");
  fakeDocker docker;
  installerProcess first(docker);
  std::vector<std::unique_ptr<portHolder>> held;
  for (int p = 7777; p <= 7796; ++p)
    if (p != first.port()) held.push_back(std::make_unique<portHolder>(p));
  std::string url = "http://127.0.0.1:" + std::to_string(first.port());

  installerProcess second(docker, sameUserAs(first));
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(second.standardOutput(), "vemra installer: è già avviato, apertura di " + url + " nel browser...\n");
  EXPECT_EQ(second.standardError(), "");
  EXPECT_TRUE(eventually([&] { return second.desktopLog() == "--- xdg-open\n" + url + "\n"; }))
      << second.desktopLog();
  // The first goes on serving.
  EXPECT_EQ(status(first.port())["phase"], "check");
}

// The lock file of an installer that died says a port nobody serves: the
// next start takes the folder over and shows a page of its own.
TEST(StartUp, ALockFileLeftByAnEndedInstallerIsTakenOver) {
  fakeDocker docker;
  tempDir home;
  installerProcess::options opts;
  opts.extraEnv["HOME"] = home.path();
  {
    installerProcess gone(docker, opts);
    ASSERT_EQ(readFile(lockFileIn(home.path())), std::to_string(gone.port()) + " " + std::to_string(gone.pid()) + "\n");
    gone.kill(SIGKILL);
    gone.wait();
  }
  installerProcess next(docker, opts);
  std::string url = "http://127.0.0.1:" + std::to_string(next.port());
  EXPECT_EQ(next.standardOutput(), "vemra installer: apertura di " + url + " nel browser...\n");
  EXPECT_EQ(readFile(lockFileIn(home.path())), std::to_string(next.port()) + " " + std::to_string(next.pid()) + "\n");
  EXPECT_EQ(status(next.port())["phase"], "check");
}

// A first installer that holds the lock but has not said its port yet (it
// is still starting) is waited for.
TEST(StartUp, ASecondStartWaitsForTheFirstToSayItsPort) {
  fakeDocker docker;
  tempDir home;
  std::filesystem::create_directories(home.path() + "/.config/vemra");
  int fd = open(lockFileIn(home.path()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  installerProcess::options opts;
  opts.extraEnv["HOME"] = home.path();
  opts.waitForStartLine = false;
  installerProcess second(docker, opts);
  std::string said = "7790 " + std::to_string(getpid()) + "\n";
  ASSERT_EQ(pwrite(fd, said.data(), said.size(), 0), static_cast<ssize_t>(said.size()));
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(second.standardOutput(), "vemra installer: è già avviato, apertura di http://127.0.0.1:7790 nel browser...\n");
  close(fd);
}

#if !defined(__APPLE__)
TEST(StartUp, WorkingDirectoryFallsBackToTheHomeDirectory) {
  // A relative XDG_CONFIG_HOME does not name a configuration directory.
  fakeDocker docker;
  installerProcess::options opts;
  opts.extraEnv = {{"XDG_CONFIG_HOME", "relative/config"}};
  installerProcess installer(docker, opts);
  auto res = installer.client()->post("/api/install", "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202);
  ASSERT_TRUE(awaitPhase(installer.port(), "done"));
  EXPECT_TRUE(fileExists(installer.home() + "/vemra/.env"));
  EXPECT_FALSE(fileExists(installer.home() + "/relative"));
}

TEST(StartUp, ConfigurationDirectoryComesFromTheEnvironment) {
  fakeDocker docker;
  tempDir config;
  installerProcess::options opts;
  opts.extraEnv = {{"XDG_CONFIG_HOME", config.path()}};
  installerProcess installer(docker, opts);
  ASSERT_TRUE(installer.client()->post("/api/install", "{}", "application/json"));
  ASSERT_TRUE(awaitPhase(installer.port(), "done"));
  EXPECT_TRUE(fileExists(config / "vemra/docker-compose.yml"));
}
#endif

}  // namespace
