/*
 * Tests the checks made before an installation: Docker's state, disk space, ports, and the JSON
 * documents that report them. Docker is tested in two layers: tables of hand-built dockerAnswers
 * go straight to judgeDocker, while the AskDocker tests run a fake or real client through
 * askDocker and judge what comes back. Port tests occupy real sockets with heldPort, and add the
 * fake docker where the port may belong to the installer's own stack. Expected texts are in
 * Italian, as the user sees them.
 */
#include "preflight.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.h"
#include "test_support.h"

namespace {

using testing_support::fakeDocker;
using testing_support::readFile;
using testing_support::tempDir;
using testing_support::writeFile;

// An empty part is found in any text, so a table row with "" for a fragment asks nothing of that
// text.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---------------------------------------------------------------------------
// The Compose version.

struct versionCase {
  // The suites give no name generator, so gtest numbers their tests; this name, printed through
  // PrintTo, tells which row failed.
  const char* name;
  std::string output;
  // Empty when the output holds no version to read.
  std::string version;
};

// gtest finds this overload through the argument's type; without it a failing row would be shown
// as raw bytes.
void PrintTo(const versionCase& c, std::ostream* os) { *os << c.name; }

class ComposeVersion : public ::testing::TestWithParam<versionCase> {};

TEST_P(ComposeVersion, IsParsed) { EXPECT_EQ(parseComposeVersion(GetParam().output), GetParam().version); }

// What is kept is the dotted number: "v2.30.3-desktop.1" gives "2.30.3", without the leading v and
// the packager's suffix. A warning line before the version must not hide it, and a missing final
// newline must not matter.
INSTANTIATE_TEST_SUITE_P(
    Outputs, ComposeVersion,
    ::testing::Values(
        versionCase{"debianPackage", testing_support::fixture("docker-28.2/compose-version.txt"), "2.26.1"},
        versionCase{"debianPackageRecordedByTheFixtureScript", testing_support::fixture("compose-2.26/compose-version.txt"), "2.26.1"},
        versionCase{"upstreamWithV", "Docker Compose version v2.29.1\n", "2.29.1"},
        versionCase{"dockerDesktop", "Docker Compose version v2.30.3-desktop.1\n", "2.30.3"},
        versionCase{"afterAWarning", "WARNING: config file unreadable\nDocker Compose version v2.29.1\n", "2.29.1"},
        versionCase{"noNewline", "Docker Compose version 2.26.1-4", "2.26.1"},
        versionCase{"pluginMissing", testing_support::fixture("docker-28.2/compose-missing.txt"), ""},
        versionCase{"empty", "", ""}, versionCase{"noNumber", "Docker Compose version dev\n", ""}));

// ---------------------------------------------------------------------------
// Telling the Docker cases apart from what the commands answered.

dockerAnswers answers(processResult compose, processResult server) {
  // found is left at its default here; rows for a client that is not there build their
  // dockerAnswers themselves.
  dockerAnswers a;
  a.compose = std::move(compose);
  a.server = std::move(server);
  return a;
}

// A result as the runner gives it: an exit status, or another ending.
processResult exited(int code, std::string output) {
  processResult r;
  r.output = std::move(output);
  r.code = code;
  // A non-zero status also fills error, as in "exit status 1", while the command's own words stay
  // in output. The judge has to tell the failures apart by output, since the status is 1 in all
  // the failing rows.
  if (code != 0) r.error = "exit status " + std::to_string(code);
  return r;
}

processResult endedBy(processEnding ending, std::string error) {
  // For a process that never started or was stopped at the time limit: there is no output to read,
  // and the ending and the error text carry the whole answer.
  processResult r;
  r.ending = ending;
  r.error = std::move(error);
  return r;
}

// Compose answers well here, so the rows that use this are decided by the server's answer alone.
const processResult composeOK = exited(0, "Docker Compose version 2.26.1-4\n");

struct dockerCase {
  const char* name;
  dockerAnswers answers;
  std::string state;
  // This and the two advice fields are fragments to look for, not whole texts, so wording around
  // them may change without touching the table.
  std::string messageHas;
  std::string linuxAdviceHas;
  std::string macAdviceHas;
  dockerFix linuxFix;  // with pkexec, and a Compose package offered
  dockerFix macFix;
};

void PrintTo(const dockerCase& c, std::ostream* os) { *os << c.name; }

// Words that would have the user type a command.
bool readsLikeACommand(const std::string& text) {
  // The search is case-sensitive: "docker compose" catches a command but lets the product name
  // "Docker Compose" pass, and "«docker" catches a quoted command but not the button «Avvia
  // Docker». The hyphenated package name docker-compose-plugin passes too.
  for (const char* sign : {"sudo", "$USER", "systemctl", "usermod", "apt-get", "apt ", "«docker", "docker compose"})
    if (has(text, sign)) return true;
  return false;
}

class JudgeDocker : public ::testing::TestWithParam<dockerCase> {};

TEST_P(JudgeDocker, TellsTheStateAndWhatToDoOnEachPlatformWithNoCommandToType) {
  const dockerCase& c = GetParam();
  // pkexec is there and a Compose package is known, but no packages for the engine. That is why
  // the rows with state "missing" expect no fix even on Linux.
  fixMeans linuxMeans{true, "docker-compose-plugin", {}};
  dockerCheck linux = judgeDocker(c.answers, false, linuxMeans);
  // The same answers are judged again as macOS: the state must not depend on the platform, while
  // the advice and the fix may.
  dockerCheck mac = judgeDocker(c.answers, true);
  EXPECT_EQ(linux.state, c.state);
  EXPECT_EQ(mac.state, c.state);
  EXPECT_TRUE(has(linux.message, c.messageHas)) << linux.message;
  EXPECT_TRUE(has(linux.advice, c.linuxAdviceHas)) << linux.advice;
  EXPECT_TRUE(has(mac.advice, c.macAdviceHas)) << mac.advice;
  EXPECT_EQ(linux.fix, c.linuxFix);
  EXPECT_EQ(mac.fix, c.macFix);
  // Both results go through the same wording checks, whatever the state, so a ready Docker is
  // covered as well.
  for (const dockerCheck* d : {&linux, &mac}) {
    EXPECT_FALSE(readsLikeACommand(d->message + " " + d->advice)) << d->message << " / " << d->advice;
    if (!d->link.empty()) {
      EXPECT_TRUE(d->link.starts_with("https://")) << d->link;
    }
  }
  // Ready means nothing to do, so the advice is empty. In the other states both platforms must say
  // something, and not the same thing, since Docker Desktop and a system service are handled
  // differently.
  if (c.state == "ready") {
    EXPECT_EQ(linux.advice, "");
  } else {
    EXPECT_FALSE(linux.advice.empty());
    EXPECT_FALSE(mac.advice.empty());
    EXPECT_NE(linux.advice, mac.advice);
  }
}

// Compose is judged before the server, so rows where it fails leave the server's answer empty. A
// refused permission has its own state, because starting the service would not help. A failure
// that is not recognised counts as daemonDown and its text is quoted in the message after "Ha
// detto:".
INSTANTIATE_TEST_SUITE_P(
    Answers, JudgeDocker,
    ::testing::Values(
        dockerCase{"notFound",
                   [] {
                     // The lambda is called on the spot: found has to be changed on a finished
                     // object, which a braced list of answers cannot do here.
                     dockerAnswers a;
                     a.found = false;
                     return a;
                   }(),
                   "missing", "non è installato", "Docker Engine con il plugin Docker Compose", "Docker Desktop",
                   dockerFix::none, dockerFix::none},
        dockerCase{"cannotStart",
                   answers(endedBy(processEnding::notStarted, "impossibile avviare /usr/bin/docker: Permission denied"),
                           {}),
                   "missing", "non è installato", "guida di Docker", "Installa Docker Desktop", dockerFix::none,
                   dockerFix::none},
        dockerCase{"composePluginMissing", answers(exited(1, testing_support::fixture("docker-28.2/compose-missing.txt")), {}),
                   "noCompose", "manca Docker Compose", "«Installa Docker Compose» installa il pacchetto "
                   "docker-compose-plugin", "Aggiorna Docker Desktop", dockerFix::installCompose, dockerFix::none},
        dockerCase{"ready", answers(composeOK, exited(0, "28.2.2\n")), "ready", "Docker Engine 28.2.2, Docker Compose 2.26.1",
                   "", "", dockerFix::none, dockerFix::none},
        dockerCase{"readyDebianEngine",
                   answers(composeOK, exited(0, testing_support::fixture("compose-2.26/server-version.txt"))), "ready",
                   "Docker Engine 26.1.5+dfsg1", "", "", dockerFix::none, dockerFix::none},
        // Exit status 0 is an answer even with nothing printed.
        dockerCase{"readySilent", answers(composeOK, exited(0, "")), "ready", "Docker è pronto (Docker Compose 2.26.1)",
                   "", "", dockerFix::none, dockerFix::none},
        dockerCase{"daemonDown",
                   answers(composeOK, exited(1, testing_support::fixture("docker-28.2/server-daemon-down.txt"))),
                   "daemonDown", "non è in esecuzione", "«Avvia Docker»", "Avvia Docker Desktop",
                   dockerFix::startService, dockerFix::startDesktop},
        dockerCase{"daemonDownTCP",
                   answers(composeOK, exited(1, testing_support::fixture("docker-28.2/server-daemon-down-tcp.txt"))),
                   "daemonDown", "non è in esecuzione", "«Avvia Docker»", "Avvia Docker Desktop",
                   dockerFix::startService, dockerFix::startDesktop},
        dockerCase{"errorDuringConnect",
                   answers(composeOK, exited(1, "error during connect: Get \"http://%2F%2F.%2Fpipe%2Fdocker_engine/v1.46/"
                                                "version\": open //./pipe/docker_engine: The system cannot find the "
                                                "file specified.\n")),
                   "daemonDown", "non è in esecuzione", "«Avvia Docker»", "Avvia Docker Desktop",
                   dockerFix::startService, dockerFix::startDesktop},
        dockerCase{"hungDaemon",
                   answers(composeOK, endedBy(processEnding::timedOut, "nessuna risposta entro 5 secondi")), "daemonDown",
                   "entro 5 secondi", "«Avvia Docker»", "Avvia Docker Desktop", dockerFix::startService,
                   dockerFix::startDesktop},
        dockerCase{"permissionDenied",
                   answers(composeOK, exited(1, testing_support::fixture("docker-28.2/server-permission-denied.txt"))),
                   "permission", "non ha il permesso", "uscire dalla sessione e rientrare", "Docker Desktop",
                   dockerFix::grantAccess, dockerFix::none},
        dockerCase{"unknownFailure",
                   answers(composeOK, exited(1, "context \"remote\": context not found: open "
                                                "/root/.docker/contexts/meta: no such file or directory\n")),
                   "daemonDown", "Ha detto: context \"remote\": context not found", "«Avvia Docker»",
                   "Avvia Docker Desktop", dockerFix::startService, dockerFix::startDesktop}));

// Where the installer cannot make a fix itself, the advice says who can and
// links the guide; no button is offered.
struct noFixCase {
  const char* name;
  dockerAnswers answers;
  // In order: whether pkexec can be used, the Compose package on offer, and the packages that
  // install Docker itself.
  fixMeans means;
  std::string adviceHas;
  // A view and not a copy, so the text it refers to must outlive the table.
  std::string_view link;
};

void PrintTo(const noFixCase& c, std::ostream* os) { *os << c.name; }

class JudgeDockerWithoutMeans : public ::testing::TestWithParam<noFixCase> {};

TEST_P(JudgeDockerWithoutMeans, SaysWhoCanDoItAndLinksTheGuide) {
  const noFixCase& c = GetParam();
  dockerCheck d = judgeDocker(c.answers, false, c.means);
  // No button may appear when a means is lacking, even if the others are there; the advice and the
  // guide's link have to carry the user on.
  EXPECT_EQ(d.fix, dockerFix::none);
  EXPECT_TRUE(has(d.advice, c.adviceHas)) << d.advice;
  EXPECT_EQ(d.link, c.link);
  EXPECT_FALSE(readsLikeACommand(d.advice)) << d.advice;
}

// The rows take away one means at a time or several together. With {true, "docker-compose-v2", {}}
// and no Docker found, pkexec and a Compose package are there, but nothing is known that installs
// the engine, so the fix is still none.
INSTANTIATE_TEST_SUITE_P(
    Means, JudgeDockerWithoutMeans,
    ::testing::Values(
        noFixCase{"daemonDownWithoutPkexec", answers(composeOK, exited(1, testing_support::fixture("docker-28.2/server-daemon-down.txt"))),
                  {false, "", {}}, "chiedi a chi amministra il computer di avviare il servizio Docker",
                  engineAfterInstallGuide},
        noFixCase{"permissionWithoutPkexec",
                  answers(composeOK, exited(1, testing_support::fixture("docker-28.2/server-permission-denied.txt"))), {false, "", {}},
                  "aggiungere il tuo utente al gruppo docker", engineAfterInstallGuide},
        noFixCase{"composeWithoutPkexec", answers(exited(1, testing_support::fixture("docker-28.2/compose-missing.txt")), {}),
                  {false, "docker-compose-v2", {}}, "installare il pacchetto docker-compose-v2", composeInstallGuide},
        noFixCase{"missingWithNoPackagesKnown",
                  [] {
                    dockerAnswers a;
                    a.found = false;
                    return a;
                  }(),
                  {true, "docker-compose-v2", {}}, "guida di Docker per la tua distribuzione", engineInstallGuide},
        noFixCase{"missingWithoutPkexec",
                  [] {
                    // Unlike the row before, the packages are known and pkexec is not there: the
                    // advice can name what to install but leaves the installing to someone else.
                    dockerAnswers a;
                    a.found = false;
                    return a;
                  }(),
                  {false, "", {"docker.io", "docker-cli", "docker-compose"}},
                  "installare i pacchetti docker.io, docker-cli e docker-compose", engineInstallGuide},
        noFixCase{"composeWithNoPackageKnown", answers(exited(1, testing_support::fixture("docker-28.2/compose-missing.txt")), {}),
                  {true, "", {}}, "non ha trovato tra i pacchetti del sistema", composeInstallGuide}));

TEST(JudgeDocker, OffersToInstallDockerWhenAptOffersItsPackages) {
  dockerAnswers none;
  none.found = false;
  // The counterpart of the rows above: with both pkexec and the engine's packages, the button is
  // offered. The Compose package may stay empty, because docker-compose is already among the
  // three.
  dockerCheck d = judgeDocker(none, false, {true, "", {"docker.io", "docker-cli", "docker-compose"}});
  EXPECT_EQ(d.state, "missing");
  EXPECT_EQ(d.fix, dockerFix::installDocker);
  // The list is joined the Italian way, with commas and an "e" before the last name.
  EXPECT_TRUE(has(d.advice, "«Installa Docker» installa i pacchetti docker.io, docker-cli e docker-compose")) << d.advice;
  EXPECT_FALSE(readsLikeACommand(d.advice)) << d.advice;
  // The means are passed on purpose: on macOS they must be ignored and not merely absent.
  EXPECT_EQ(judgeDocker(none, true, {true, "", {"docker.io"}}).fix, dockerFix::none) << "never on macOS";
}

TEST(JudgeDocker, KeepsTheVersionsItLearned) {
  dockerCheck c = judgeDocker(answers(exited(0, "Docker Compose version v2.29.1\n"), exited(0, "28.2.2\n")), false);
  EXPECT_EQ(c.composeVersion, "2.29.1");
  EXPECT_EQ(c.serverVersion, "28.2.2");
  // The daemon fails after Compose has answered: the version already learned stays, and the error
  // text must not end up as the server's version.
  c = judgeDocker(answers(exited(0, "Docker Compose version v2.29.1\n"),
                          exited(1, testing_support::fixture("docker-28.2/server-daemon-down.txt"))),
                  false);
  EXPECT_EQ(c.composeVersion, "2.29.1");
  EXPECT_EQ(c.serverVersion, "");
}

// ---------------------------------------------------------------------------
// The Docker check's commands, run for real.

command fakeDockerCommand(const fakeDocker& fake, const tempDir& home) {
  command c;
  c.path = std::string(FAKES_DIR) + "/docker";
  // FAKE_DOCKER_DIR ties the script to this fakeDocker object, through which a test sets the
  // answers and reads the calls. HOME is a temporary folder, so the user's own Docker settings
  // stay out of the result.
  c.env = {"PATH=/usr/bin:/bin", "HOME=" + home.path(), "FAKE_DOCKER_DIR=" + fake.dir()};
  return c;
}

TEST(AskDocker, ReadyWithTheFakeDocker) {
  fakeDocker fake;
  tempDir home;
  // Nothing is set on the fake, so these are its default answers: 2.29.1 for Compose and 28.2.2
  // for the server.
  dockerCheck c = judgeDocker(askDocker(fakeDockerCommand(fake, home)), false);
  EXPECT_EQ(c.state, "ready");
  EXPECT_EQ(c.composeVersion, "2.29.1");
  EXPECT_EQ(c.serverVersion, "28.2.2");
  // The format is one argument, without shell quotes.
  EXPECT_EQ(fake.callArgs(), (std::vector<std::string>{"compose version", "version --format {{.Server.Version}}"}));
}

TEST(AskDocker, DoesNotAskTheDaemonWithoutCompose) {
  fakeDocker fake;
  tempDir home;
  // In the fake, "version" names the answer to "compose version", and "server" the answer to
  // "version --format ...".
  fake.exitWith("version", 1);
  fake.output("version", "");
  fake.errors("version", testing_support::fixture("docker-28.2/compose-missing.txt"));
  dockerAnswers a = askDocker(fakeDockerCommand(fake, home));
  EXPECT_EQ(judgeDocker(a, false).state, "noCompose");
  // The list of calls is what proves the point: the state would be noCompose even if the daemon
  // had been asked needlessly.
  EXPECT_EQ(fake.callArgs(), (std::vector<std::string>{"compose version"}));
}

TEST(AskDocker, ReadsStandardErrorOfTheDaemonCheck) {
  fakeDocker fake;
  tempDir home;
  fake.exitWith("server", 1);
  // Standard output is emptied so that the refusal can be read from standard error alone. If
  // askDocker dropped that stream, the state could not be told as permission.
  fake.output("server", "");
  fake.errors("server", testing_support::fixture("docker-28.2/server-permission-denied.txt"));
  EXPECT_EQ(judgeDocker(askDocker(fakeDockerCommand(fake, home)), false).state, "permission");
}

TEST(AskDocker, AHungDaemonEndsTheCheckAfterFiveSeconds) {
  fakeDocker fake;
  tempDir home;
  // Far beyond the limit of five seconds, so an answer can come only from the limit. The test
  // itself therefore takes about five seconds.
  fake.delay("server", 60);
  // Judged as macOS, hence startDesktop below and not startService.
  dockerCheck c = judgeDocker(askDocker(fakeDockerCommand(fake, home)), true);
  EXPECT_EQ(c.state, "daemonDown");
  EXPECT_TRUE(has(c.message, "5 secondi")) << c.message;
  EXPECT_EQ(c.fix, dockerFix::startDesktop);
}

TEST(AskDocker, ProgramNotFound) {
  command c;
  c.path = "docker";  // what dockerPath gives when nothing was found
  dockerAnswers a = askDocker(c);
  EXPECT_FALSE(a.found);
  EXPECT_EQ(judgeDocker(a, false).state, "missing");

  tempDir home;
  // Here the path is a full one but names no program. Either way of not having a client must end
  // in the same state.
  c.path = home / "no-such-docker";
  EXPECT_EQ(judgeDocker(askDocker(c), false).state, "missing");
}

// The real docker client against a daemon socket that does not exist, and
// against one that accepts connections but never answers.
class RealDockerClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // The search path is fixed rather than taken from the environment, and matches the PATH that
    // client() hands on.
    program = lookPath("docker", "/usr/local/bin:/usr/bin:/bin");
    // A skip in SetUp also keeps the test body from running, so the tests can rely on program
    // being set.
    if (program.empty()) GTEST_SKIP() << "no docker client on this machine";
  }
  command client(const std::string& host) const {
    command c;
    c.path = program;
    // DOCKER_HOST points the client at the test's own socket, and the temporary HOME keeps
    // contexts and settings of the user from choosing another daemon.
    c.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home.path(), "DOCKER_HOST=" + host};
    return c;
  }
  std::string program;
  tempDir home;
};

TEST_F(RealDockerClient, NoDaemon) {
  dockerAnswers a = askDocker(client("unix://" + home / "missing.sock"));
  // Without the plugin askDocker stops before the daemon is asked, so there would be no server
  // answer to judge.
  if (!a.compose.ok()) GTEST_SKIP() << "the docker client has no Compose plugin here";
  dockerCheck c = judgeDocker(a, false);
  EXPECT_EQ(c.state, "daemonDown");
  // Compared whole: the real client's wording must be recognised as a stopped daemon, and not fall
  // among the unknown failures whose text is quoted.
  EXPECT_EQ(c.message, "Il servizio Docker non è in esecuzione.");
  EXPECT_FALSE(c.composeVersion.empty());
}

TEST_F(RealDockerClient, SilentDaemon) {
  std::string path = home / "silent.sock";
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, to leave room for the final zero byte; path.copy() writes none, but addr was
  // zeroed when it was declared.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  // No accept() follows. The kernel completes connections up to the backlog by itself, so the
  // client connects, sends its request and waits for an answer that never comes.
  ASSERT_EQ(listen(listener, 16), 0);
  dockerAnswers a = askDocker(client("unix://" + path));
  // Closed after askDocker has returned: closing earlier would end the connection and give an
  // error in place of silence.
  close(listener);
  if (!a.compose.ok()) GTEST_SKIP() << "the docker client has no Compose plugin here";
  dockerCheck c = judgeDocker(a, false);
  EXPECT_EQ(c.state, "daemonDown");
  // The same state as with no daemon, so the time in the message is what shows that the limit
  // ended the check.
  EXPECT_TRUE(has(c.message, "entro 5 secondi")) << c.message;
}

// ---------------------------------------------------------------------------
// Disk space.

TEST(CheckDisk, ReportsTheFileSystemOfTheNearestExistingFolder) {
  tempDir dir;
  struct statvfs vfs;
  ASSERT_EQ(statvfs(dir.path().c_str(), &vfs), 0);
  // f_bavail counts the blocks that ordinary users may still fill, in units of f_frsize: 1,000
  // blocks of 4,096 bytes are 4,096,000 bytes. The cast comes before the product, so it is
  // computed in 64 bits.
  uint64_t expected = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;

  // The last two folders do not exist, so the check has to climb to dir, which does; a trailing
  // slash must not confuse it.
  for (const std::string& path : {dir.path(), dir / "not/yet/created", dir / "not/yet/created/"}) {
    diskCheck d = checkDisk(path);
    // Other programs write to the same disk meanwhile: allow some drift.
    EXPECT_NEAR(static_cast<double>(d.freeBytes), static_cast<double>(expected), 1e9) << path;
    EXPECT_EQ(d.neededBytes, imagesNeededBytes);
    // Written as a comparison because the machine's free space is not known beforehand; for the
    // same reason the message below may be either of two.
    EXPECT_EQ(d.enough, d.freeBytes >= imagesNeededBytes);
    EXPECT_TRUE(has(d.message, "spazio libero sul disco") || has(d.message, "Spazio libero sul disco")) << d.message;
  }
}

TEST(CheckDisk, AFileInThePathIsNoObstacle) {
  tempDir dir;
  writeFile(dir / "file", "");
  // A regular file stands where a folder is expected, so the system answers "not a directory" and
  // not "no such file". The climb has to go on after either error.
  diskCheck d = checkDisk(dir / "file/below");
  EXPECT_GT(d.freeBytes, 0u);
}

TEST(JudgeDisk, EnoughOrNotAndWhatToDo) {
  // Sizes are shown in decimal units with one digit and an Italian comma: 79,300,000,000 bytes
  // become "79,3 GB".
  diskCheck plenty = judgeDisk(79'300'000'000);
  EXPECT_TRUE(plenty.enough);
  EXPECT_EQ(plenty.message, "Spazio libero sul disco: 79,3 GB (le immagini di vemra richiedono circa 2 GB).");

  // The boundary itself counts as enough.
  diskCheck exact = judgeDisk(imagesNeededBytes);
  EXPECT_TRUE(exact.enough);

  diskCheck little = judgeDisk(1'200'000'000);
  EXPECT_FALSE(little.enough);
  EXPECT_EQ(little.freeBytes, 1'200'000'000u);
  EXPECT_EQ(little.neededBytes, imagesNeededBytes);
  EXPECT_TRUE(has(little.message, "1,2 GB")) << little.message;
  EXPECT_TRUE(has(little.message, "Libera spazio sul disco")) << little.message;
  // Docker Desktop keeps images in a disk of its own, so the advice has to speak of it besides the
  // free space of the computer.
  EXPECT_TRUE(has(little.message, "Docker Desktop")) << little.message;
}

// ---------------------------------------------------------------------------
// The socket tables of /proc/net.

TEST(ProcNetListens, FindsListeningSocketsOnAnyAddress) {
  // Recorded with listeners on 0.0.0.0:80, 127.0.0.1:8080 (and one
  // connection to it, from port 51388), [::]:443 (IPv6 only) and [::1]:5432.
  std::string tcp = testing_support::fixture("proc-net/tcp-listen-80-8080.txt");
  // IPv6 sockets have a table of their own, so a port may be found in one and not in the other:
  // 443 is in this one, 80 in the other.
  std::string tcp6 = testing_support::fixture("proc-net/tcp6-listen-443-5432.txt");
  EXPECT_TRUE(procNetListens(tcp, 80));
  EXPECT_TRUE(procNetListens(tcp, 8080));
  // Port 51388 does appear in the table as a local port; the row's state must be read too, and an
  // established connection does not count as listening.
  EXPECT_FALSE(procNetListens(tcp, 51388)) << "an established connection's port";
  EXPECT_FALSE(procNetListens(tcp, 443));
  // The table writes ports as four hexadecimal digits, 80 being 0050. Port 5 is 0005 and must not
  // match because of a shared digit.
  EXPECT_FALSE(procNetListens(tcp, 5));
  EXPECT_FALSE(procNetListens(tcp, 0x500)) << "1280 ends in the digits of 80 in hex";
  EXPECT_TRUE(procNetListens(tcp6, 443));
  EXPECT_TRUE(procNetListens(tcp6, 5432));
  EXPECT_FALSE(procNetListens(tcp6, 80));
  EXPECT_FALSE(procNetListens("", 80));
  // Lines that do not have the expected fields, empty ones included, are passed over and do not
  // stop the reading.
  EXPECT_FALSE(procNetListens("garbage\n\n   0: x\n", 80));
}

// ---------------------------------------------------------------------------
// Ports, for real.

// A listening TCP socket on 0.0.0.0, held for the test's lifetime.
class heldPort {
 public:
  // With 0 the system picks a free port. With a number the constructor tries that one, and the
  // caller must look at ok(), since the port may be in use or forbidden to this user.
  explicit heldPort(int wanted = 0) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(wanted));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
      close(fd);
      // After a failure fd is -1 and number stays 0, so ok() is false and the destructor does not
      // close the descriptor a second time.
      fd = -1;
      return;
    }
    socklen_t len = sizeof addr;
    // Asks which port was really given; with wanted 0 addr still holds 0 until this call.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    number = ntohs(addr.sin_port);
  }
  ~heldPort() {
    if (fd >= 0) close(fd);
  }
  // A copy would close the same descriptor twice and could release a port that a test still counts
  // on.
  heldPort(const heldPort&) = delete;
  heldPort& operator=(const heldPort&) = delete;
  bool ok() const { return fd >= 0; }
  int port() const { return number; }
  std::string text() const { return std::to_string(number); }

 private:
  int fd = -1;
  int number = 0;
};

// A port nobody listens on right now: one the system just handed out and
// took back.
std::string freePort() {
  heldPort p;
  // The text is made before p is destroyed, and that destruction is what gives the port back.
  return p.text();
}

TEST(CheckPort, AHeldPortIsTakenWithAFreeAlternative) {
  heldPort held;
  ASSERT_TRUE(held.ok());
  // The second argument is the folder of the stack and the third the other port of the form; both
  // are empty here, so neither has a part in the answer.
  portCheck p = checkPort(held.text(), "", "");
  EXPECT_EQ(p.port, held.text());
  EXPECT_TRUE(p.valid);
  EXPECT_FALSE(p.free);
  EXPECT_FALSE(p.ownStack);
  EXPECT_EQ(p.message, "La porta " + held.text() + " è già usata da un altro programma. Prova " + p.suggestion + ".");
  ASSERT_FALSE(p.suggestion.empty());
  EXPECT_NE(p.suggestion, held.text());
  // The suggestion is tested by taking it: bind and listen on it must succeed while the first port
  // is still held.
  heldPort alternative(std::stoi(p.suggestion));
  EXPECT_TRUE(alternative.ok()) << "the suggested port " << p.suggestion << " is free";
}

TEST(CheckPort, TheSuggestionAvoidsTheOtherPort) {
  heldPort held;
  ASSERT_TRUE(held.ok());
  std::string next = std::to_string(held.port() + 1);
  // The port just above the held one is given as the form's other port. It must not be suggested
  // even if it is free, or both fields would end up with the same number.
  portCheck p = checkPort(held.text(), "", next);
  EXPECT_FALSE(p.free);
  EXPECT_NE(p.suggestion, next);
  EXPECT_NE(p.suggestion, held.text());
}

TEST(CheckPort, AFreePortIsFree) {
  std::string port = freePort();
  portCheck p = checkPort(port, "", "");
  EXPECT_TRUE(p.valid);
  EXPECT_TRUE(p.free);
  EXPECT_FALSE(p.ownStack);
  EXPECT_EQ(p.message, "");
  EXPECT_EQ(p.suggestion, "");
}

TEST(CheckPort, APortBelow1024HeldByAListenerIsTaken) {
  // Tries from 1000 down to 901 and tests the first port it can hold. A user who may not bind
  // ports below 1024 gets none and reaches the skip.
  for (int candidate = 1000; candidate > 900; --candidate) {
    heldPort held(candidate);
    if (!held.ok()) continue;
    portCheck p = checkPort(held.text(), "", "");
    EXPECT_FALSE(p.free);
    EXPECT_FALSE(p.suggestion.empty());
    return;
  }
  GTEST_SKIP() << "no port from 901 to 1000 could be held";
}

// The same, as a user who may not bind ports below 1024: the answer then
// comes from /proc/net/tcp. Run in a child that drops to "nobody".
TEST(CheckPort, BelowTheUnprivilegedRangeTheSocketTablesTell) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  int candidate = 1000;
  for (; candidate > 900; --candidate) {
    heldPort probe(candidate);
    // probe is destroyed on leaving the loop body, so the port is free again for low, which holds
    // it for the rest of the test.
    if (probe.ok()) break;
  }
  heldPort low(candidate);
  ASSERT_TRUE(low.ok());
  std::string freeLow;
  // Looks below candidate for a second port, which was free a moment ago and is not held
  // afterwards. The child needs one port of each kind to show that both answers are right.
  for (int other = candidate - 1; other > 800 && freeLow.empty(); --other) {
    heldPort probe(other);
    if (probe.ok()) freeLow = probe.text();
  }
  ASSERT_FALSE(freeLow.empty());

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Dropping root cannot be undone, so it happens in a child. Failed expectations there would stay
  // in the child's memory, so it sends one line of text through the pipe and the parent judges it.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    std::string answer;
    // The group goes first: once the user is no longer root, setgid would be refused.
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      answer = "cannot drop privileges";
    } else {
      // Is the test meaningful: may this user not bind the low port?
      heldPort tryLow(std::stoi(freeLow));
      // If this user can bind the low port, checkPort could find its answer by binding too, and
      // the socket tables would not be put to the test.
      if (tryLow.ok()) {
        answer = "unprivileged users may bind low ports here";
      } else {
        portCheck taken = checkPort(low.text(), "", "");
        portCheck free = checkPort(freeLow, "", "");
        answer = std::string(taken.free ? "free" : "taken") + " " + (free.free ? "free" : "taken");
      }
    }
    ssize_t ignored = write(fds[1], answer.data(), answer.size());
    (void)ignored;
    // Leaves without running exit handlers or flushing output buffers copied by fork, so the child
    // does not go on with the test run or print things twice.
    _exit(0);
  }
  // The parent's copy of the writing end has to go, or read() would never report the end of the
  // data and the loop below would wait forever.
  close(fds[1]);
  std::string answer;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (answer == "unprivileged users may bind low ports here" || answer == "cannot drop privileges")
    GTEST_SKIP() << answer;
  // The held port comes first in the answer: "taken free" means that low was found taken and
  // freeLow free.
  EXPECT_EQ(answer, "taken free") << "held port " << low.text() << ", free port " << freeLow;
}

TEST(CheckPort, APortPublishedByOwnStackCountsAsFree) {
  heldPort held;
  ASSERT_TRUE(held.ok());
  fakeDocker fake;
  tempDir home, work;
  // The presence of this file marks the folder as holding a stack; without it docker is not asked.
  writeFile(work / "docker-compose.yml", "services: {}\n");
  // A recorded answer of the running stack, with the proxy's HTTP port
  // replaced by the port this test holds.
  std::string ps = testing_support::fixture("compose-2.26/ps-healthy.json");
  // The key is part of the text looked for, so an 8080 under another key of the recording is left
  // alone.
  std::string from = "\"PublishedPort\":8080";
  for (size_t at; (at = ps.find(from)) != std::string::npos;)
    ps.replace(at, from.size(), "\"PublishedPort\":" + held.text());
  fake.output("ps", ps);

  portCheck p = checkPort(held.text(), work.path(), "", fakeDockerCommand(fake, home));
  // The port is in fact held by this test, so free here means that the installer may use it: the
  // listener counts as its own stack, to which the recording assigns the port.
  EXPECT_TRUE(p.free);
  EXPECT_TRUE(p.ownStack);
  EXPECT_EQ(p.message, "");
  EXPECT_EQ(p.suggestion, "");
  std::vector<std::string> calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  // A recorded call is a line split by tabs: the arguments come first, and the folder it ran in is
  // a field after them.
  EXPECT_EQ(calls[0].substr(0, calls[0].find('\t')), "compose ps --format json");
  EXPECT_TRUE(has(calls[0], "\t" + work.path() + "\t")) << "runs in the working folder: " << calls[0];
}

TEST(CheckPort, AnotherProgramOnAPortTheStackDoesNotPublishIsTaken) {
  heldPort held;
  ASSERT_TRUE(held.ok());
  fakeDocker fake;
  tempDir home, work;
  writeFile(work / "docker-compose.yml", "services: {}\n");
  fake.output("ps", testing_support::fixture("compose-2.26/ps-healthy.json"));  // publishes 8080, 8443, 50051, 50052
  portCheck p = checkPort(held.text(), work.path(), "", fakeDockerCommand(fake, home));
  EXPECT_FALSE(p.free);
  EXPECT_FALSE(p.ownStack);
  // Docker was asked and its list does not have the port, which is different from not asking at
  // all.
  EXPECT_EQ(fake.callArgs(), (std::vector<std::string>{"compose ps --format json"}));

  // A docker that fails or does not answer leaves the port taken.
  fake.exitWith("ps", 1);
  // Without a usable answer the port cannot be shown to be the stack's own, so the cautious result
  // stands.
  EXPECT_FALSE(checkPort(held.text(), work.path(), "", fakeDockerCommand(fake, home)).free);
}

TEST(CheckPort, DockerIsNotAskedWithoutAStackInTheFolder) {
  heldPort held;
  ASSERT_TRUE(held.ok());
  fakeDocker fake;
  tempDir home, work;
  // The same held port as in the tests before, but work is empty: no stack can be running from it,
  // and the call is spared.
  portCheck p = checkPort(held.text(), work.path(), "", fakeDockerCommand(fake, home));
  EXPECT_FALSE(p.free);
  EXPECT_TRUE(fake.calls().empty());
  // Nor for a free port.
  writeFile(work / "docker-compose.yml", "services: {}\n");
  // Now the file is there but the port is free, so there is nothing for docker to explain and the
  // list of calls stays empty.
  EXPECT_TRUE(checkPort(freePort(), work.path(), "", fakeDockerCommand(fake, home)).free);
  EXPECT_TRUE(fake.calls().empty());
}

TEST(CheckPort, InvalidPortsAreNeitherValidNorFree) {
  struct {
    // A suggestion is made when the text becomes a valid port once tidied: "0080" gives "80" and "
    // 8080" gives "8080". For 0, 65536 (one above the highest port) or letters there is nothing to
    // suggest.
    std::string port, suggestion;
  } cases[] = {{"abc", ""}, {"0", ""}, {"65536", ""}, {"-1", ""}, {"", ""}, {"0080", "80"}, {" 8080", "8080"}};
  for (const auto& c : cases) {
    portCheck p = checkPort(c.port, "", "");
    // The port comes back exactly as typed, even when it is not valid, so the page can match the
    // answer to the field.
    EXPECT_EQ(p.port, c.port);
    EXPECT_FALSE(p.valid) << c.port;
    EXPECT_FALSE(p.free) << c.port;
    EXPECT_FALSE(p.message.empty()) << c.port;
    EXPECT_EQ(p.suggestion, c.suggestion) << c.port;
  }
}

// ---------------------------------------------------------------------------
// The route documents.

TEST(ChecksDocument, HasTheRouteShape) {
  // The values go in order into state, composeVersion, serverVersion, message, advice, action and
  // link of the document; the fix is written out by name, here "startDesktop".
  dockerCheck docker{"daemonDown", "2.26.1", "", "Docker Desktop non è in esecuzione.", "Avvia Docker Desktop.",
                     dockerFix::startDesktop, "https://www.docker.com/products/docker-desktop/"};
  diskCheck disk{123, 456, false, "Poco spazio."};
  existingInstall earlier;
  earlier.settings.Hostname = "localhost";
  earlier.settings.HTTPPort = "80";
  earlier.settings.HTTPSPort = "443";
  earlier.settings.AdminEmail = "a@b";
  // Set so that a leak would show: the document is compared whole, and the expected text has no
  // password in it.
  earlier.DBPassword = "secret-db";
  // Settings never filled in come out as empty strings and false. For the mail password the page
  // learns just whether one is saved.
  std::string existing = R"({"hostname":"localhost","httpPort":"80","httpsPort":"443","adminEmail":"a@b",)"
                         R"("smtpHost":"","smtpPort":"","smtpUser":"","smtpTls":false,"smtpPassSaved":false})";
  // Compared as text and not as parsed JSON, so the order of the keys is fixed as well.
  EXPECT_EQ(checksDocument("macos", "1.2.3", "/Users/u/Library/Application Support/vemra", docker, disk, earlier),
            R"({"platform":"macos","version":"1.2.3","workDir":"/Users/u/Library/Application Support/vemra",)"
            R"("docker":{"state":"daemonDown","composeVersion":"2.26.1","serverVersion":"",)"
            R"("message":"Docker Desktop non è in esecuzione.","advice":"Avvia Docker Desktop.","action":"startDesktop",)"
            R"("link":"https://www.docker.com/products/docker-desktop/"},)"
            R"("disk":{"freeBytes":123,"neededBytes":456,"enough":false,"message":"Poco spazio."},)"
            R"("existing":)" +
                existing + "}");
  nlohmann::json doc = nlohmann::json::parse(checksDocument("linux", "1.2.3", "/w", docker, disk, std::nullopt));
  EXPECT_TRUE(doc["existing"].is_null());
}

TEST(ChecksDocument, InvalidUTF8InTheFolderNameIsReplaced) {
  // The byte 0xff cannot occur in UTF-8, though a Linux folder name may hold it. With false as the
  // last argument the parser returns a discarded value on bad input and does not throw, so the
  // assertion below can report it.
  nlohmann::json doc =
      nlohmann::json::parse(checksDocument("linux", "1.2.3", "/home/\xff/vemra", {}, {}, std::nullopt), nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  // These three bytes are U+FFFD, the replacement character, in UTF-8; the rest of the path is
  // kept.
  EXPECT_EQ(doc["workDir"], "/home/\xEF\xBF\xBD/vemra");
}

TEST(PortsDocument, HasTheRouteShape) {
  portCheck http{"80", true, false, false, "La porta 80 è già usata da un altro programma. Prova 8080.", "8080"};
  // An own stack's port is reported with both free and ownStack true, and with message and
  // suggestion present but empty.
  portCheck https{"443", true, true, true, "", ""};
  EXPECT_EQ(portsDocument(http, https),
            R"({"http":{"port":"80","valid":true,"free":false,"ownStack":false,)"
            R"("message":"La porta 80 è già usata da un altro programma. Prova 8080.","suggestion":"8080"},)"
            R"("https":{"port":"443","valid":true,"free":true,"ownStack":true,"message":"","suggestion":""}})");
}

}  // namespace
