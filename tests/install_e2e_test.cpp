// Install runs driven over HTTP against the real installer and the fake
// docker.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "docker.h"
#include "folder_lock.h"
#include "instance_lock.h"
#include "test_support.h"

namespace {

using namespace testing_support;

// Unlike an empty object, this body has smtpTls true, so its run writes VEMRA_SMTP_USE_TLS=true
// where "{}" gives false.
const std::string pageDefaults =
    R"({"hostname":"localhost","httpPort":"80","httpsPort":"443","adminEmail":"","smtpHost":"",)"
    R"("smtpPort":"587","smtpUser":"","smtpPass":"","smtpTls":true})";

// What the fake docker prints for "compose pull" and "compose up -d" unless
// told otherwise: real Compose 2.26 output.
const std::string pullOutput = readFile(SOURCE_DIR "/tests/fixtures/compose-2.26/pull-all-present.txt");
const std::string upOutput = readFile(SOURCE_DIR "/tests/fixtures/compose-2.26/up-first.txt");

// Returns once the reply is in, which is not the end of the run: a 202 only says that a run has
// started, so callers follow it with awaitPhase. The result is false when no reply came, hence the
// ASSERT_TRUE before most uses of it.
httpResult postInstall(const installerProcess& installer, const std::string& body,
                            const httpHeaders& headers = {}) {
  return installer.client()->post("/api/install", body, "application/json", headers);
}

// Splits each line at its first '=', so a value may itself hold one. A line without '=' becomes
// both key and value, because npos + 1 wraps to 0. A repeated name keeps its last value, so size()
// counts distinct names. Looking up a missing name with [] gives an empty string, not a failure.
std::map<std::string, std::string> envFile(const std::string& path) {
  std::map<std::string, std::string> values;
  for (const std::string& line : lines(readFile(path))) values[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  return values;
}

// Keeps the calls in the order they were made. The match is on the start of the text only, so
// "compose ps" takes in both "compose ps --format json" and "compose ps --all --format json".
std::vector<std::string> argsOf(const fakeDocker& docker, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& a : docker.callArgs())
    if (a.rfind(prefix, 0) == 0) out.push_back(a);
  return out;
}

// Follows one run from request to opened dashboard. The checks on files, log and calls have to
// come after the wait for "done", since the 202 is sent while the run may still be under way.
TEST(InstallOverHTTP, SuccessfulRunWritesTheBundleRunsTheStepsAndOpensTheDashboard) {
  fakeDocker docker;
  installerProcess installer(docker);
  auto res = postInstall(installer, pageDefaults);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202);
  EXPECT_EQ(res->body, "");
  EXPECT_FALSE(res->hasHeader("Content-Type"));
  ASSERT_TRUE(awaitPhase(installer.port(), "done"));

  nlohmann::json doc = status(installer.port());
  EXPECT_EQ(doc["url"], "http://localhost");
  EXPECT_EQ(doc["error"], "");
  // A step's entry is its command line, the output as docker printed it, and one more newline. The
  // whole log is compared, so an extra step or a stray message would fail here.
  EXPECT_EQ(doc["log"], "$ docker [compose pull]\n" + pullOutput + "\n$ docker [compose up -d]\n" +
                            upOutput + "\n");

  // The three files, their bytes and modes.
  std::string dir = installer.workDir();
  EXPECT_EQ(fileMode(dir), 0755);
  EXPECT_EQ(readFile(dir + "/docker-compose.yml"), readFile(SOURCE_DIR "/installer/embedded/docker-compose.yml"));
  EXPECT_EQ(readFile(dir + "/Caddyfile"), readFile(SOURCE_DIR "/installer/embedded/Caddyfile"));
  EXPECT_EQ(fileMode(dir + "/docker-compose.yml"), 0644);
  EXPECT_EQ(fileMode(dir + "/Caddyfile"), 0644);
  EXPECT_EQ(fileMode(dir + "/.env"), 0600);
  // The lines are checked by position, so a line added to or moved within the rendered .env shifts
  // these indexes. The count is asserted first because indexing past the end would be undefined.
  std::vector<std::string> env = lines(readFile(dir + "/.env"));
  ASSERT_EQ(env.size(), 18u);
  // Only the lengths can be checked, as the values are generated: 32 characters after the '=' for
  // the database password and 64 for the JWT secret.
  EXPECT_EQ(env[1].size(), std::string("VEMRA_DB_PASSWORD=").size() + 32);
  EXPECT_EQ(env[3].size(), std::string("VEMRA_JWT_SECRET=").size() + 64);
  EXPECT_EQ(env[8], "VEMRA_SMTP_USE_TLS=true");
  // The page sent an empty adminEmail, so the address is made up from the hostname.
  EXPECT_EQ(env[11], "VEMRA_ADMIN_NOTIFICATION_EMAIL=admin@localhost");
  EXPECT_EQ(env[13], "VEMRA_PUBLIC_FRONTEND_URL=http://localhost");
  // No temporary file is left behind: the files and the folder's two locks.
  EXPECT_EQ(folderEntries(dir), (std::vector<std::string>{".env", std::string(instanceLockName),
                                                          std::string(folderLockName), "Caddyfile",
                                                          "docker-compose.yml"}));

  // The steps ran in the working directory with the extended PATH.
  std::vector<std::string> calls = docker.calls();
  std::vector<std::string> steps;
  // A recorded call is three fields with tabs between them: arguments, working directory and PATH.
  // The loop cuts at each tab and the push after it takes what follows the last one, so "compose
  // pull\t/w\t/bin" gives "compose pull", "/w" and "/bin".
  for (const std::string& call : calls) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t tab; (tab = call.find('\t', start)) != std::string::npos; start = tab + 1)
      fields.push_back(call.substr(start, tab - start));
    fields.push_back(call.substr(start));
    ASSERT_EQ(fields.size(), 3u) << call;
    // Version checks are not steps of the run, so they are dropped before positions are compared.
    if (fields[0] == "compose version") continue;
    steps.push_back(fields[0]);
    EXPECT_EQ(fields[1], dir) << call;
    EXPECT_EQ(fields[2], extendedPath(FAKES_DIR ":/usr/bin:/bin")) << call;
  }
  // Guards the four lookups below; the exact count is checked after them, so that a surplus call
  // is reported with its own message.
  ASSERT_GE(steps.size(), 4u);
  EXPECT_EQ(steps[0], "compose pull");
  EXPECT_EQ(steps[1], "compose up -d");
  EXPECT_EQ(steps[2], "compose ps --format json");
  EXPECT_EQ(steps[3], "compose ps --all --format json");
  EXPECT_EQ(steps.size(), 4u) << "the first answers report running, healthy containers";

  std::string url = "http://127.0.0.1:" + std::to_string(installer.port());
  // Polled because the opener's log can lag behind the "done" phase. The first entry is the
  // installer's own page, opened at start-up, and the second is the dashboard.
  EXPECT_TRUE(eventually([&] { return installer.desktopLog() == "--- xdg-open\n" + url + "\n--- xdg-open\nhttp://localhost\n"; }))
      << installer.desktopLog();
}

// One rigged failure: key picks the docker subcommand to fail, and the last of expectedSteps must
// be that same step, since the expected log is built from it.
struct failingStep {
  std::string key;
  std::vector<std::string> expectedSteps;
  std::string error;  ///< in Italian, naming the step; the exit status stays in the log
};

// Each case gets its own fake docker and installer, so neither the log nor the recorded calls
// carry over from the case before.
TEST(InstallOverHTTP, FailingComposeStepEndsTheRunWithItsError) {
  for (const failingStep& c : std::vector<failingStep>{
           {"pull", {"compose pull"}, "Docker non ha portato a termine il passo «Download delle immagini»."},
           {"up", {"compose pull", "compose up -d"}, "Docker non ha portato a termine il passo «Avvio dei container»."}}) {
    fakeDocker docker;
    docker.output(c.key, "Error response from daemon: pull access denied\n");
    docker.errors(c.key, "");
    docker.exitWith(c.key, 1);
    installerProcess installer(docker);
    ASSERT_TRUE(postInstall(installer, "{}"));
    ASSERT_TRUE(awaitPhase(installer.port(), "error"));
    nlohmann::json doc = status(installer.port());
    std::string expectedLog;
    // A failing "up" comes after a pull that went well, so that step's complete entry stands
    // before the failing one. A failing "pull" is the first entry.
    if (c.key == "up") expectedLog = "$ docker [compose pull]\n" + pullOutput + "\n";
    expectedLog += "$ docker [" + c.expectedSteps.back().substr(0) + "]\n";
    // The step's output keeps its own newline, the entry adds a blank line, and the exit status
    // follows. The status appears only here, not in the error shown to the user.
    expectedLog += "Error response from daemon: pull access denied\n\nerrore: exit status 1\n";
    EXPECT_EQ(doc["log"], expectedLog) << c.key;
    EXPECT_EQ(doc["error"], c.error);
    EXPECT_EQ(doc["url"], "");
    // The short prefix is deliberate: it matches "compose pull" and also "compose ps", so a
    // readiness query made after the failure would turn up as an extra element and break the
    // comparison. Both lists are sorted because the calls are gathered by prefix, not in the order
    // they ran.
    std::vector<std::string> steps = argsOf(docker, "compose p");
    for (const std::string& a : argsOf(docker, "compose up")) steps.push_back(a);
    std::sort(steps.begin(), steps.end());
    std::vector<std::string> expected = c.expectedSteps;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(steps, expected) << "no later step runs, no readiness wait";
    // Only the start-up address was opened.
    EXPECT_EQ(installer.desktopLog(), "--- xdg-open\nhttp://127.0.0.1:" + std::to_string(installer.port()) + "\n");
  }
}

// A death by signal has no exit status, so both the error and the log line are worded differently
// from those of a failed step. SIGKILL is signal 9. The log is only searched, which leaves open
// what docker printed before it died.
TEST(InstallOverHTTP, DockerKilledMidStepIsReported) {
  fakeDocker docker;
  docker.killWith("pull", "KILL");
  installerProcess installer(docker);
  ASSERT_TRUE(postInstall(installer, "{}"));
  ASSERT_TRUE(awaitPhase(installer.port(), "error"));
  nlohmann::json doc = status(installer.port());
  EXPECT_EQ(doc["error"], "Docker si è interrotto durante il passo «Download delle immagini».");
  EXPECT_NE(doc["log"].get<std::string>().find("errore: terminato dal segnale 9"), std::string::npos) << doc["log"];
}

// Runs its arguments in a private mount namespace where no "docker" exists
// in any place the installer looks: each such directory gets an overlay
// that deletes the program, whatever is installed on this machine.
const std::vector<std::string> withoutDocker = {
    "/usr/bin/unshare", "-m", "/bin/sh", "-c",
    "for d in /usr/local/bin /opt/homebrew/bin /usr/bin /bin /usr/sbin /sbin; do "
    "  [ -e \"$d/docker\" ] && [ ! -L \"$d\" ] || continue; "
    "  t=$(mktemp -d) && mount -t tmpfs none \"$t\" && mkdir \"$t/u\" \"$t/w\" && "
    "  mount -t overlay overlay -o \"lowerdir=$d,upperdir=$t/u,workdir=$t/w\" \"$d\" && "
    "  rm -f \"$d/docker\" || exit 97; "
    "done; "
    "for d in /usr/local/bin /opt/homebrew/bin /usr/bin /bin /usr/sbin /sbin; do "
    "  [ -e \"$d/docker\" ] && exit 97; "
    "done; "
    "exec \"$0\" \"$@\"",
};

// Covers docker failing to start at all, as opposed to starting and failing. Hiding the real
// program needs root, mount namespaces and overlays, so the test skips itself where a trial run
// shows that these are not to be had.
TEST(InstallOverHTTP, DockerMissingEverywhereIsAStartFailure) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace that hides docker";
  // Builds a shell command from the wrapper, with each argument in single quotes so that the
  // script's own $ and double quotes reach the inner shell untouched. This works as long as no
  // element of withoutDocker contains a single quote. /bin/true then becomes the script's $0,
  // which it executes once docker is hidden; an exit of 97 or a failed mount means skip.
  std::string probe;
  for (const std::string& a : withoutDocker) probe += "'" + a + "' ";
  if (system((probe + "/bin/true 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "cannot hide docker here (no mount namespaces or overlays)";
  fakeDocker docker;
  installerProcess::options opts;
  // The fake must be off the PATH as well, or the installer would find that one in place of the
  // hidden docker.
  opts.fakeDockerOnPath = false;
  opts.wrapper = withoutDocker;
  installerProcess installer(docker, opts);
  // The missing docker is already known from the status, yet a run can still be started; it then
  // ends at its first step.
  EXPECT_EQ(status(installer.port())["dockerOk"], false);
  ASSERT_TRUE(postInstall(installer, "{}"));
  ASSERT_TRUE(awaitPhase(installer.port(), "error"));
  nlohmann::json doc = status(installer.port());
  EXPECT_EQ(doc["error"], "Docker non si è potuto avviare per il passo «Download delle immagini».");
  // Nothing was printed, so the blank line that closes a step's output comes straight after the
  // command line.
  EXPECT_EQ(doc["log"], "$ docker [compose pull]\n\nerrore: impossibile avviare docker: No such file or directory\n");
}

// Empty "ps" answers hold the run in its readiness wait until the test lets it go on.
TEST(InstallOverHTTP, ReadinessWaitEndsAtTheFirstRunningAnswer) {
  fakeDocker docker;
  docker.output("ps", "");
  installerProcess installer(docker);
  ASSERT_TRUE(postInstall(installer, "{}"));
  // Two queries show that the wait has gone past an empty answer, and the phase is still
  // "installing" at that point.
  ASSERT_TRUE(eventually([&] { return argsOf(docker, "compose ps").size() >= 2; }));
  EXPECT_EQ(status(installer.port())["phase"], "installing");
  // Puts back the fake's usual answer, which reports running containers, so a later query ends the
  // wait.
  docker.reset("ps");
  ASSERT_TRUE(awaitPhase(installer.port(), "done"));
  // Taken after "done", so the comparison following the pause detects queries that go on once the
  // run is over.
  size_t psCalls = argsOf(docker, "compose ps").size();
  // Nothing more is asked once a container runs, and the wait logs nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(argsOf(docker, "compose ps").size(), psCalls);
  // The whole log is searched, so this also relies on the pull and up outputs not containing the
  // letters "ps".
  EXPECT_EQ(status(installer.port())["log"].get<std::string>().find("ps"), std::string::npos);
}

// A body that is not one complete JSON object is refused and nothing is
// written or run; an empty object takes every default.
TEST(InstallOverHTTP, OnlyAJSONObjectStartsARunAndAnEmptyOneTakesTheDefaults) {
  // One installer takes the bad bodies in turn and then the good one, which shows that a refusal
  // leaves nothing behind that would block a later run. "check" is the phase before a first run.
  fakeDocker docker;
  installerProcess installer(docker);
  for (const std::string body : {"", "not json", "{\"hostname\":", "[1,2]", "{\"hostname\":\"a\",\"httpsPort\":\"84"}) {
    auto res = postInstall(installer, body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_EQ(status(installer.port())["phase"], "check") << body;
    EXPECT_FALSE(fileExists(installer.workDir() + "/.env")) << body;
  }
  auto res = postInstall(installer, "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202);
  ASSERT_TRUE(awaitPhase(installer.port(), "done"));
  auto env = envFile(installer.workDir() + "/.env");
  EXPECT_EQ(env["VEMRA_PUBLIC_HOSTNAME"], "http://localhost");
  EXPECT_EQ(env["VEMRA_HTTP_PORT"], "80");
  EXPECT_EQ(env["VEMRA_HTTPS_PORT"], "443");
  EXPECT_EQ(env["VEMRA_ADMIN_NOTIFICATION_EMAIL"], "admin@localhost");
  // An absent smtpTls counts as false, although the page itself sends true by default.
  EXPECT_EQ(env["VEMRA_SMTP_USE_TLS"], "false");
}

// The headers are what a browser would add to tell where the request came from; an empty set is a
// request with no such hint.
struct refusedCase {
  const char* name;
  std::string method;
  httpHeaders headers;
  std::string body;
  int status;
};

// The refusals rest on different grounds: the method (405), the origin (403) and the size (413).
// The two bare Origin cases carry no Sec-Fetch-Site, so Origin alone has to stop them, while
// "same-site" is refused without an Origin: a sibling subdomain is not the page itself. The
// oversized hostname is 71,680 characters long.
TEST(InstallOverHTTP, RequestsThatMustNotStartARunAreRefused) {
  fakeDocker docker;
  installerProcess installer(docker);
  std::string self = "http://127.0.0.1:" + std::to_string(installer.port());
  std::vector<refusedCase> cases = {
      {"get", "GET", {}, "", 405},
      {"put", "PUT", {}, "{}", 405},
      {"crossSiteForm", "POST", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://evil.example"}}, "{}", 403},
      {"sameSiteSubdomain", "POST", {{"Sec-Fetch-Site", "same-site"}}, "{}", 403},
      {"foreignOrigin", "POST", {{"Origin", "http://evil.example"}}, "{}", 403},
      {"nullOrigin", "POST", {{"Origin", "null"}}, "{}", 403},
      {"tooLarge", "POST", {}, "{\"hostname\":\"" + std::string(70 * 1024, 'a') + "\"}", 413},
  };
  for (const refusedCase& c : cases) {
    httpClient client(installer.port());
    httpResult res = client.request(c.method, "/api/install", c.headers, c.method == "GET" ? "" : c.body,
                                    c.method == "GET" ? "" : "application/json");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    // HTTP requires a 405 to name the allowed methods in Allow.
    if (c.status == 405) {
      EXPECT_EQ(res->header("Allow"), "POST") << c.name;
    }
  }
  // A run works in the background, so one started by mistake needs a moment before its traces
  // could be seen.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(status(installer.port())["phase"], "check");
  EXPECT_TRUE(argsOf(docker, "compose pull").empty());
  EXPECT_EQ(folderEntries(installer.workDir()), untouchedWorkDir());

  // The page's own request passes.
  auto res = postInstall(installer, "{}", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", self}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202);
  EXPECT_TRUE(awaitPhase(installer.port(), "done"));
}

// The slowed pull keeps the first run busy long enough for the second request to arrive during it.
TEST(InstallOverHTTP, SecondRequestDuringARunIsRefusedAndChangesNothing) {
  fakeDocker docker;
  docker.delay("pull", 1.5);
  installerProcess installer(docker);
  ASSERT_EQ(postInstall(installer, R"({"hostname":"first.example"})")->status, 202);
  // The files are written before the first step, so once the pull is seen, .env holds the first
  // run's values and can serve as the reference.
  ASSERT_TRUE(eventually([&] { return !argsOf(docker, "compose pull").empty(); }));
  std::string envBefore = readFile(installer.workDir() + "/.env");
  auto second = postInstall(installer, R"({"hostname":"second.example"})");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409);
  ASSERT_TRUE(awaitPhase(installer.port(), "done"));
  EXPECT_EQ(readFile(installer.workDir() + "/.env"), envBefore);
  // A hostname other than localhost gets an https address.
  EXPECT_EQ(status(installer.port())["url"], "https://first.example");
  EXPECT_EQ(argsOf(docker, "compose pull").size(), 1u);

  // Once the run has ended, a new one starts.
  ASSERT_EQ(postInstall(installer, R"({"hostname":"second.example"})")->status, 202);
  // Waiting for the second pull first keeps awaitPhase from being satisfied by the "done" of the
  // earlier run.
  ASSERT_TRUE(eventually([&] { return argsOf(docker, "compose pull").size() == 2; }));
  ASSERT_TRUE(awaitPhase(installer.port(), "done"));
  EXPECT_EQ(status(installer.port())["url"], "https://second.example");
}

// Secrets have to survive a re-run because the database and issued tokens depend on them; the
// other settings follow the new request.
TEST(InstallOverHTTP, RerunKeepsTheSecretsAndRendersTheRestAfresh) {
  fakeDocker docker;
  docker.exitWith("volume", 1);  // no data volume: a re-run takes no backup first
  installerProcess installer(docker);
  ASSERT_EQ(postInstall(installer, "{}")->status, 202);
  ASSERT_TRUE(awaitPhase(installer.port(), "done"));
  auto first = envFile(installer.workDir() + "/.env");
  std::string firstLog = status(installer.port())["log"];
  ASSERT_EQ(postInstall(installer, R"({"hostname":"vemra.example.org","smtpTls":true})")->status, 202);
  // As the phase was already "done", the second pull is the sign that the new run is under way.
  ASSERT_TRUE(eventually([&] { return argsOf(docker, "compose pull").size() == 2; }));
  ASSERT_TRUE(awaitPhase(installer.port(), "done"));
  auto second = envFile(installer.workDir() + "/.env");
  EXPECT_EQ(second["VEMRA_DB_PASSWORD"], first["VEMRA_DB_PASSWORD"]);
  EXPECT_EQ(second["VEMRA_JWT_SECRET"], first["VEMRA_JWT_SECRET"]);
  EXPECT_EQ(second["VEMRA_PUBLIC_HOSTNAME"], "vemra.example.org");
  EXPECT_EQ(second["VEMRA_PUBLIC_FRONTEND_URL"], "https://vemra.example.org");
  EXPECT_EQ(second["VEMRA_SMTP_USE_TLS"], "true");
  // Both runs' entries are in the log, the second after the first.
  EXPECT_EQ(status(installer.port())["log"], firstLog + firstLog);
}

// The earlier file has only four names and is readable by others (0644). The run must take its
// secrets over, bring the file to the full 18 names and narrow its mode to 0600.
TEST(InstallOverHTTP, EarlierEnvFileIsTightenedAndItsSecretsKept) {
  fakeDocker docker;
  docker.exitWith("volume", 1);  // no data volume: a re-run takes no backup first
  installerProcess installer(docker);
  std::string dir = installer.workDir();
  std::filesystem::create_directories(dir);
  std::string password(32, 'p'), secret(64, 's');
  writeFile(dir + "/.env", "VEMRA_DB_USER=vemra\nVEMRA_DB_PASSWORD=" + password + "\nVEMRA_DB_NAME=vemra\nVEMRA_JWT_SECRET=" + secret + "\n", 0644);
  ASSERT_EQ(postInstall(installer, "{}")->status, 202);
  ASSERT_TRUE(awaitPhase(installer.port(), "done"));
  EXPECT_EQ(fileMode(dir + "/.env"), 0600);
  auto env = envFile(dir + "/.env");
  EXPECT_EQ(env["VEMRA_DB_PASSWORD"], password);
  EXPECT_EQ(env["VEMRA_JWT_SECRET"], secret);
  EXPECT_EQ(env.size(), 18u);
}

// Empty values, a value with a space and a quoted value are not kept, nor is a secret as short as
// "abc". The lengths alone prove the replacement: "has space" has 9 characters and "abc" has 3,
// against 32 and 64 for new ones.
TEST(InstallOverHTTP, EarlierEnvFileWithoutUsableSecretsGetsNewOnes) {
  for (const std::string earlier : {"VEMRA_DB_PASSWORD=\nVEMRA_JWT_SECRET=\n", "VEMRA_DB_PASSWORD=has space\nVEMRA_JWT_SECRET=abc\n",
                                    "VEMRA_DB_PASSWORD=\"quo ted\"\nVEMRA_JWT_SECRET=abc\n"}) {
    fakeDocker docker;
    docker.exitWith("volume", 1);  // no data volume: a re-run takes no backup first
    installerProcess installer(docker);
    std::string dir = installer.workDir();
    std::filesystem::create_directories(dir);
    writeFile(dir + "/.env", earlier, 0600);
    ASSERT_EQ(postInstall(installer, "{}")->status, 202);
    ASSERT_TRUE(awaitPhase(installer.port(), "done"));
    auto env = envFile(dir + "/.env");
    EXPECT_EQ(env["VEMRA_DB_PASSWORD"].size(), 32u) << earlier;
    EXPECT_EQ(env["VEMRA_JWT_SECRET"].size(), 64u) << earlier;
  }
}

}  // namespace
