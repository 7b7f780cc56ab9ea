// Faults the installer must survive: a full or read-only working directory,
// a docker child killed mid-step or printing megabytes of bytes that are not
// text, and the installer itself killed during a run and started again.
// Every case runs the real installer over loopback HTTP with the fake
// docker; the file-system cases mount a small tmpfs in a mount namespace
// private to the test, which vanishes with it.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "folder_lock.h"
#include "reliability_support.h"

namespace {

using namespace testing_support;
using namespace reliability;
using ::testing::HasSubstr;

const std::string earlierDBPassword = "EarlierDbPassword0123456789abcde";
const std::string earlierJWTSecret = "EarlierJwtSecret-0123456789_abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";
const std::string earlierCompose = "# The stack of an earlier installation.\nservices: {}\n";
const std::string earlierCaddyfile = "# The proxy of an earlier installation.\n";
const std::string earlierEnv =
    "VEMRA_DB_USER=vemra\nVEMRA_DB_PASSWORD=" + earlierDBPassword + "\nVEMRA_DB_NAME=vemra\nVEMRA_JWT_SECRET=" +
    earlierJWTSecret +
    "\nVEMRA_SMTP_HOST=\nVEMRA_SMTP_PORT=\nVEMRA_SMTP_USER=\nVEMRA_SMTP_PASSWORD=\nVEMRA_SMTP_USE_TLS=false\n"
    "VEMRA_SMTP_USE_SSL=false\nVEMRA_SMTP_FROM_ADDRESS=vemra@earlier.example\n"
    "VEMRA_ADMIN_NOTIFICATION_EMAIL=admin@earlier.example\nVEMRA_PUBLIC_HOSTNAME=earlier.example\n"
    "VEMRA_PUBLIC_FRONTEND_URL=https://earlier.example\nVEMRA_PUBLIC_BACKEND_URL=https://earlier.example\n"
    "VEMRA_CORS_ORIGINS=https://earlier.example\nVEMRA_HTTP_PORT=80\nVEMRA_HTTPS_PORT=443\n";

// The installer's configuration directory (XDG_CONFIG_HOME), shared by the
// installers a test starts; the working directory is its "vemra".
class faultTest : public ::testing::Test {
 protected:
  tempDir config;
  std::string workDir() const { return config / "vemra"; }

  installerProcess::options options() const {
    installerProcess::options opts;
    opts.extraEnv["XDG_CONFIG_HOME"] = config.path();
    return opts;
  }

  void writeEarlierInstallation() const {
    writeFile(workDir() + "/docker-compose.yml", earlierCompose, 0644);
    writeFile(workDir() + "/Caddyfile", earlierCaddyfile, 0644);
    writeFile(workDir() + "/.env", earlierEnv, 0600);
  }

  void expectEarlierInstallationUntouched() const {
    EXPECT_EQ(readFile(workDir() + "/docker-compose.yml"), earlierCompose);
    EXPECT_EQ(readFile(workDir() + "/Caddyfile"), earlierCaddyfile);
    EXPECT_EQ(readFile(workDir() + "/.env"), earlierEnv);
    EXPECT_EQ(fileMode(workDir() + "/.env"), 0600);
    for (const auto& entry : std::filesystem::directory_iterator(workDir()))
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
          << "left behind: " << entry.path();
  }

  // The failed run's error, after checking that it is the log's last entry
  // and that no compose step ran.
  std::string failedRunError(const installerProcess& installer, const fakeDocker& docker) const {
    EXPECT_TRUE(awaitPhase(installer.port(), "error"));
    nlohmann::json doc = status(installer.port());
    std::string error = doc.value("error", "");
    EXPECT_FALSE(error.empty());
    std::string log = doc.value("log", "");
    EXPECT_THAT(log, ::testing::EndsWith("errore: " + error + "\n"));
    for (const std::string& call : docker.callArgs()) {
      // Asking whether an earlier installation holds data changes nothing.
      if (call == "compose config --format json" || call.rfind("volume inspect ", 0) == 0) continue;
      EXPECT_EQ(call, "compose version");
    }
    return error;
  }
};

TEST_F(faultTest, FullWorkingDirectoryFailsTheRunInItalianAndKeepsTheEarlierFiles) {
  if (std::string why = enterPrivateMountNamespace(); !why.empty()) GTEST_SKIP() << "no private tmpfs: " << why;
  // No byte left (writing a file fails), and no inode left (creating one
  // fails).
  for (bool inodes : {false, true}) {
    SCOPED_TRACE(inodes ? "no inode left" : "no byte left");
    mkdir(workDir().c_str(), 0755);
    tmpfsMount disk(workDir(), 256 * 1024, inodes ? 64 : 0);
    if (!disk.error().empty()) GTEST_SKIP() << disk.error();
    writeEarlierInstallation();
    if (inodes) useUpInodes(workDir());
    else fillFileSystem(workDir() + "/.filler");

    fakeDocker docker;
    docker.exitWith("volume", 1);  // no data volume: a re-run takes no backup first
    installerProcess installer(docker, options());
    ASSERT_EQ(postInstall(installer.port(), installRequest("smtp-password")), 202);
    std::string error = failedRunError(installer, docker);
    // Without an inode left, the first file the run makes, its lock, fails;
    // without a byte left, the first file it writes.
    EXPECT_THAT(error, HasSubstr(inodes ? "impossibile aprire " + workDir() + "/" + std::string(folderLockName)
                                        : "impossibile scrivere " + workDir() + "/"));
    EXPECT_THAT(error, HasSubstr("spazio esaurito"));
    expectEarlierInstallationUntouched();
  }
}

TEST_F(faultTest, ReadOnlyWorkingDirectoryFailsTheRunInItalianAndKeepsTheEarlierFiles) {
  mkdir(workDir().c_str(), 0755);
  std::unique_ptr<tmpfsMount> disk;
  std::string expectedReason;
  if (enterPrivateMountNamespace().empty()) {
    disk = std::make_unique<tmpfsMount>(workDir(), 256 * 1024);
    if (!disk->error().empty()) GTEST_SKIP() << disk->error();
    writeEarlierInstallation();
    ASSERT_EQ(disk->remountReadOnly(), "");
    expectedReason = "in sola lettura";
  } else if (geteuid() != 0) {
    // Without mounts, plain permissions do it (they do not stop root).
    writeEarlierInstallation();
    chmod(workDir().c_str(), 0555);
    expectedReason = "permesso negato";
  } else {
    GTEST_SKIP() << "root without a private mount namespace: no way to make a directory unwritable";
  }

  fakeDocker docker;
  docker.exitWith("volume", 1);  // no data volume: a re-run takes no backup first
  installerProcess installer(docker, options());
  ASSERT_EQ(postInstall(installer.port(), installRequest()), 202);
  std::string error = failedRunError(installer, docker);
  EXPECT_THAT(error, HasSubstr("impossibile aprire " + workDir() + "/" + std::string(folderLockName)));
  EXPECT_THAT(error, HasSubstr(expectedReason));
  expectEarlierInstallationUntouched();
  chmod(workDir().c_str(), 0755);
}

TEST_F(faultTest, WorkingDirectoryThatIsAFileFailsTheRunInItalian) {
  writeFile(workDir(), "not a directory");
  fakeDocker docker;
  installerProcess installer(docker, options());
  ASSERT_EQ(postInstall(installer.port(), installRequest()), 202);
  std::string error = failedRunError(installer, docker);
  EXPECT_THAT(error, HasSubstr("impossibile creare la cartella"));
  EXPECT_EQ(readFile(workDir()), "not a directory");
}

// The shell running the fake docker for one step, once it sleeps in its
// "delay": then the shell and its sleep child both hold the output pipe.
pid_t sleepingFakeDocker(const fakeDocker& docker, const std::string& args) {
  for (pid_t pid : processesWithEnvironment("FAKE_DOCKER_DIR=" + docker.dir())) {
    if (commandLine(pid).rfind("sleep ", 0) != 0) continue;
    pid_t shell = parentOf(pid);
    if (shell > 0 && commandLine(shell).find("/fakes/docker " + args) != std::string::npos) return shell;
  }
  return -1;
}

TEST_F(faultTest, DockerKilledMidStepIsReportedAndEndsTheRun) {
  for (int sig : {SIGKILL, SIGTERM, SIGSEGV}) {
    SCOPED_TRACE(strsignal(sig));
    fakeDocker docker;
    // "compose pull" hangs (its sleep holds the output pipe open) until the
    // shell running it is killed from outside, as a crash or the OOM
    // killer would; the sleep is left behind, as a real docker's helper
    // processes may be.
    docker.output("pull", "Pulling postgres\n");
    docker.delay("pull", 600);
    installerProcess installer(docker, options());
    fakeDockerReaper reaper(docker);
    ASSERT_EQ(postInstall(installer.port(), installRequest()), 202);
    pid_t shell = -1;
    ASSERT_TRUE(eventually([&] { return (shell = sleepingFakeDocker(docker, "compose pull")) > 0; }));
    kill(shell, sig);

    // Reported well before the orphaned sleep would end.
    EXPECT_TRUE(awaitPhase(installer.port(), "error", std::chrono::seconds(60)));
    nlohmann::json doc = status(installer.port());
    std::string error = doc.value("error", "");
    // The page gets Italian words for the step; the log keeps how docker ended.
    EXPECT_THAT(error, HasSubstr("Docker si è interrotto durante il passo «Download delle immagini»"));
    EXPECT_THAT(doc.value("log", ""), HasSubstr("errore: terminato dal segnale " + std::to_string(sig)));
    for (const std::string& call : docker.callArgs()) EXPECT_NE(call, "compose up -d");
    EXPECT_TRUE(processAlive(installer.pid()));
  }
}

TEST_F(faultTest, DockerFloodingBinaryOutputKeepsTheLogAndStatusValid) {
  // Megabytes on both streams at once: random bytes (so invalid UTF-8, NUL,
  // escape sequences, carriage returns), then the characters that JSON and
  // HTML treat specially.
  std::mt19937 random(7);
  auto noise = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(random() & 0xFF);
    return s;
  };
  std::string out = noise(3 << 20) + "\x1b[31m<script>&amp;</script>\xe2\x80\xa8\"\\\r\n";
  std::string err = noise(2 << 20) + "\xed\xa0\x80\xc0\xaf\xf4\x90\x80\x80" + std::string(1, '\0') + "end";
  fakeDocker docker;
  docker.output("pull", out);
  docker.errors("pull", err);
  installerProcess installer(docker, options());
  ASSERT_EQ(postInstall(installer.port(), installRequest()), 202);
  ASSERT_TRUE(awaitPhase(installer.port(), "done", std::chrono::seconds(120)));

  std::string text = statusDocumentText(installer.port());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_of("<>&"), std::string::npos);
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);  // strict about UTF-8
  ASSERT_FALSE(doc.is_discarded()) << "the status document is not valid JSON";
  // The fake writes its standard output, then its standard error: the pull
  // entry is both, whole, with each invalid byte shown as U+FFFD.
  std::string log = doc["log"];
  const std::string head = "$ docker [compose pull]\n";
  ASSERT_EQ(log.compare(0, head.size(), head), 0);
  size_t upAt = log.rfind("\n$ docker [compose up -d]\n");
  ASSERT_NE(upAt, std::string::npos);
  EXPECT_TRUE(log.substr(head.size(), upAt - head.size()) == withInvalidUTF8Replaced(out + err))
      << "the pull output does not read back from the status document";
}

TEST_F(faultTest, InstallerKilledDuringARunStartsAgainAndKeepsItsSecrets) {
  fakeDocker docker;
  docker.delay("pull", 600);
  std::string firstEnv;
  {
    installerProcess installer(docker, options());
    fakeDockerReaper reaper(docker);
    ASSERT_EQ(postInstall(installer.port(), installRequest("first-smtp-password")), 202);
    ASSERT_TRUE(eventually([&] { return sleepingFakeDocker(docker, "compose pull") > 0; }));
    firstEnv = readFile(workDir() + "/.env");
    installer.kill(SIGKILL);
    installer.wait();
  }
  std::vector<std::string> first = lines(firstEnv);
  ASSERT_EQ(first.size(), 18u);

  docker.reset("pull");
  installerProcess again(docker, options());
  EXPECT_EQ(status(again.port()).value("phase", ""), "check");
  ASSERT_EQ(postInstall(again.port(), installRequest("second-smtp-password")), 202);
  ASSERT_TRUE(awaitPhase(again.port(), "done"));
  std::vector<std::string> second = lines(readFile(workDir() + "/.env"));
  ASSERT_EQ(second.size(), 18u);
  EXPECT_EQ(second[1], first[1]);  // VEMRA_DB_PASSWORD
  EXPECT_EQ(second[3], first[3]);  // VEMRA_JWT_SECRET
  EXPECT_EQ(second[7], "VEMRA_SMTP_PASSWORD=second-smtp-password");
  EXPECT_EQ(readFile(workDir() + "/docker-compose.yml"), readFile(SOURCE_DIR "/installer/embedded/docker-compose.yml"));
  EXPECT_EQ(fileMode(workDir() + "/.env"), 0600);
}

}  // namespace
