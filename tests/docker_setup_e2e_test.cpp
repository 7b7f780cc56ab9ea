// Docker made ready by the installer itself, against the real installer
// with the fake docker, pkexec and system programs: the checks offer the
// fix that fits, each fix runs its program through pkexec by its absolute
// path, and a dismissed or refused dialog is a typed outcome.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using namespace testing_support;

// The directory of the fake programs, set at build time. It is also the prefix the tests expect in
// pkexec's arguments, since programs are passed there by absolute path.
const std::string fakes = FAKES_DIR;
const std::string daemonDown =
    "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?\n";

// Posts a JSON body and returns the parsed answer. A missing answer is recorded as a failure and
// gives a null value, so the caller's comparisons fail instead of the test crashing. ADD_FAILURE
// is used because gtest's ASSERT macros need a function returning void.
nlohmann::json postAnswering(const installerProcess& installer, const std::string& path, const std::string& body,
                             int expectedStatus = 200) {
  auto res = installer.client()->post(path, body, "application/json");
  if (!res) {
    ADD_FAILURE() << path << ": no answer";
    return {};
  }
  EXPECT_EQ(res->status, expectedStatus) << path << ": " << res->body;
  return nlohmann::json::parse(res->body, nullptr, false);
}

// Returns only the docker part of the checks, or a null value when the route gives no answer or a
// status other than 200.
nlohmann::json checksDocker(const installerProcess& installer) {
  auto res = installer.client()->get("/api/checks");
  if (!res || res->status != 200) return {};
  return nlohmann::json::parse(res->body, nullptr, false)["docker"];
}

// Takes the name from the system's user database by real user id, not from an environment
// variable, so it is an independent expectation for the usermod calls. The name is copied at once,
// since getpwuid's result may be overwritten by a later call.
std::string thisUser() {
  passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "";
}

TEST(DockerSetup, StartsTheServiceThroughPkexecWithTheProgramsPath) {
  fakeDocker docker;
  docker.exitWith("server", 1);
  docker.errors("server", daemonDown);
  installerProcess installer(docker);
  nlohmann::json d = checksDocker(installer);
  EXPECT_EQ(d["state"], "daemonDown");
  EXPECT_EQ(d["action"], "startDocker");

  nlohmann::json r = postAnswering(installer, "/api/docker/start-service", "");
  EXPECT_EQ(r["outcome"], "done");
  // Each entry is the program's name, a tab and its arguments. Two entries for one fix show that
  // the fake pkexec was called and then ran the command it was given.
  EXPECT_EQ(docker.systemCalls(), (std::vector<std::string>{"pkexec\t" + fakes + "/systemctl start docker",
                                                            "systemctl\tstart docker"}));
}

TEST(DockerSetup, ADismissedDialogChangesNothingAndSaysSo) {
  fakeDocker docker;
  // 126 is the status pkexec uses when the user dismisses the authentication dialog.
  docker.exitWith("pkexec", 126);
  installerProcess installer(docker);
  nlohmann::json r = postAnswering(installer, "/api/docker/start-service", "{}");
  EXPECT_EQ(r["outcome"], "dismissed");
  EXPECT_NE(r["message"].get<std::string>().find("non confermata"), std::string::npos) << r;
  EXPECT_EQ(docker.systemCalls().size(), 1u) << "systemctl is not run";
}

TEST(DockerSetup, NoPolkitAgentIsToldApartFromARefusal) {
  fakeDocker docker;
  // pkexec uses 127 both for a refused authorization and for other errors, so the status alone
  // cannot tell that no agent is running: the text on stderr has to be read as well.
  docker.exitWith("pkexec", 127);
  docker.errors("pkexec", "Error executing command as another user: No authentication agent found.\n");
  installerProcess installer(docker);
  nlohmann::json r = postAnswering(installer, "/api/docker/grant-access", "");
  EXPECT_EQ(r["outcome"], "noAgent");
  EXPECT_EQ(r["link"], "https://docs.docker.com/engine/install/linux-postinstall/");
}

TEST(DockerSetup, GivesAccessToTheUserTheSystemNamesNeverOneFromTheRequest) {
  fakeDocker docker;
  installerProcess installer(docker);
  // The body names another user on purpose. The calls below must still carry the name of the user
  // running the test.
  nlohmann::json r = postAnswering(installer, "/api/docker/grant-access", R"({"user":"mallory"})");
  EXPECT_EQ(r["outcome"], "done");
  std::string message = r["message"];
  EXPECT_NE(message.find("esci dalla sessione e rientra"), std::string::npos) << message;
  EXPECT_EQ(docker.systemCalls(), (std::vector<std::string>{"pkexec\t" + fakes + "/usermod -aG docker " + thisUser(),
                                                            "usermod\t-aG docker " + thisUser()}));
}

TEST(DockerSetup, InstallsOnlyTheComposePackageAptOffers) {
  fakeDocker docker;
  // The daemon's own answer is left alone: only the compose version question fails, so the state
  // must be noCompose and not daemonDown.
  docker.exitWith("version", 1);
  docker.output("version", "");
  docker.errors("version", "docker: 'compose' is not a docker command.\n");
  installerProcess installer(docker);

  // apt knows none: no button, and nothing is installed.
  nlohmann::json d = checksDocker(installer);
  EXPECT_EQ(d["state"], "noCompose");
  EXPECT_EQ(d["action"], "");
  EXPECT_EQ(d["link"], "https://docs.docker.com/compose/install/linux/");
  nlohmann::json r = postAnswering(installer, "/api/docker/install-compose", "");
  EXPECT_EQ(r["outcome"], "unsupported");
  // Only pkexec entries are ruled out, because asking apt what it offers needs no privileges and
  // may appear in the same log.
  for (const std::string& call : docker.systemCalls()) EXPECT_FALSE(call.starts_with("pkexec")) << call;

  // The package appears while the same installer keeps running, so the next check must ask apt
  // again and not reuse the earlier answer.
  docker.output("apt-cache", readFile(std::string(SOURCE_DIR) + "/tests/fixtures/apt-2.6/policy-jammy-compose-v2.txt"));
  d = checksDocker(installer);
  EXPECT_EQ(d["action"], "installCompose");
  EXPECT_NE(d["advice"].get<std::string>().find("docker-compose-v2"), std::string::npos) << d;
  r = postAnswering(installer, "/api/docker/install-compose", "");
  EXPECT_EQ(r["outcome"], "done");
  std::vector<std::string> calls = docker.systemCalls();
  // Without this stop, size() - 2 would wrap around on a shorter list and index out of bounds.
  // Only the last two entries are compared, since the checks and the refused attempt may have
  // logged calls before them.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "pkexec\t" + fakes + "/apt-get install -y -q docker-compose-v2");
  EXPECT_EQ(calls.back(), "apt-get\tinstall -y -q docker-compose-v2");
}

// apt's recorded answer for a system that offers docker.io, docker-cli and docker-compose, the
// three packages the tests below expect by name.
const std::string trixiePolicy = std::string(SOURCE_DIR) + "/tests/fixtures/apt-2.6/policy-docker-packages-trixie.txt";

TEST(DockerSetup, WithoutDockerOffersToInstallThePackagesAptOffers) {
  // A docker that cannot be started comes first on PATH.
  tempDir broken;
  // Creates an empty file with execute permission. The directory is declared before the installer,
  // so it is still there until the installer has gone.
  close(open((broken / "docker").c_str(), O_WRONLY | O_CREAT, 0755));
  fakeDocker docker;
  docker.output("apt-cache", readFile(trixiePolicy));
  installerProcess::options opts;
  // The fakes stay on the path after the broken docker, so the other programs, apt-cache among
  // them, are still the fake ones.
  opts.extraEnv["PATH"] = broken.path() + ":" + fakes + ":/usr/bin:/bin";
  installerProcess installer(docker, opts);
  nlohmann::json d = checksDocker(installer);
  EXPECT_EQ(d["state"], "missing");
  EXPECT_EQ(d["action"], "installDocker");
  EXPECT_NE(d["advice"].get<std::string>().find("docker.io, docker-cli e docker-compose"), std::string::npos) << d;
}

TEST(DockerSetup, InstallsDockerThenStartsItAndGivesAccessEachThroughTheDialog) {
  fakeDocker docker;
  docker.output("apt-cache", readFile(trixiePolicy));
  installerProcess installer(docker);
  nlohmann::json r = postAnswering(installer, "/api/docker/install", "");
  EXPECT_EQ(r["outcome"], "done");
  EXPECT_NE(r["message"].get<std::string>().find("esci dalla sessione e rientra"), std::string::npos) << r;
  std::vector<std::string> pkexecCalls;
  // Keeps the commands handed to pkexec and drops the seven characters of its name and the tab.
  // The programs' own entries would otherwise list every step twice.
  for (const std::string& call : docker.systemCalls())
    if (call.starts_with("pkexec\t")) pkexecCalls.push_back(call.substr(7));
  // The order is part of the check: packages first, then the service, then the group, each with a
  // pkexec call of its own.
  EXPECT_EQ(pkexecCalls, (std::vector<std::string>{fakes + "/apt-get install -y -q docker.io docker-cli docker-compose",
                                                   fakes + "/systemctl start docker",
                                                   fakes + "/usermod -aG docker " + thisUser()}));
}

TEST(DockerSetup, AnInstallStopsAtTheFirstStepThatFailsAndSaysWhatWasDone) {
  fakeDocker docker;
  docker.output("apt-cache", readFile(trixiePolicy));
  // apt-get still succeeds, so the run breaks at its second step. The message must then open with
  // the packages already installed, and usermod must not run.
  docker.exitWith("systemctl", 1);
  installerProcess installer(docker);
  nlohmann::json r = postAnswering(installer, "/api/docker/install", "");
  EXPECT_EQ(r["outcome"], "failed");
  std::string message = r["message"];
  EXPECT_TRUE(message.starts_with("Sono stati installati i pacchetti docker.io, docker-cli e docker-compose.")) << message;
  for (const std::string& call : docker.systemCalls()) EXPECT_FALSE(call.starts_with("usermod")) << call;
}

// apt-get's lines when its lists are older than the archive.
const std::string staleLists =
    "E: Failed to fetch http://deb.debian.org/debian/pool/main/d/docker.io/docker.io_26.1.5+dfsg1-9+b1_amd64.deb  "
    "404  Not Found [IP: 151.101.2.132 80]\n"
    "E: Unable to fetch some archives, maybe run apt-get update or try with --fix-missing?\n";

// One way the first install can fail, with the outcome and the exact list of privileged commands
// that must follow.
struct staleCase {
  const char* name;
  std::string onFirstInstall;  // what apt-get's first install does besides failing, in bash
  std::string failure;         // what it says
  std::string outcome;
  std::vector<std::string> pkexecCalls;  // after the fake's path
};

// Lists too old for the archive: apt asks for an update, which runs through
// the dialog, and the install is tried once more. A dismissed dialog ends it
// there; a failure of another kind asks for no update.
TEST(DockerSetup, StalePackageListsAreUpdatedAndTheInstallTriedOnceMore) {
  // In the second case the first install itself rewrites the exit status of the fake pkexec to
  // 126. The first dialog is therefore accepted and the next one, for the update, dismissed: its
  // call is logged, but no second install follows.
  const std::string install = "apt-get install -y -q docker-compose-v2";
  const staleCase cases[] = {
      {"updated", "", staleLists, "done", {install, "apt-get update -q", install}},
      {"update dismissed", "echo 126 > \"$dir/pkexec.exit\"", staleLists, "dismissed", {install, "apt-get update -q"}},
      {"another failure", "", "E: Sub-process /usr/bin/dpkg returned an error code (1)\n", "failed", {install}},
  };
  // The fake apt-get leaves marker files in its directory: "tried" once an install has failed,
  // "updated" after an update. Either one lets later installs succeed, so a needless retry in the
  // third case would show up as a second install and a "done" outcome.
  for (const staleCase& c : cases) {
    SCOPED_TRACE(c.name);
    fakeDocker docker;
    docker.exitWith("version", 1);
    docker.output("version", "");
    docker.errors("version", "docker: 'compose' is not a docker command.\n");
    docker.output("apt-cache",
                  readFile(std::string(SOURCE_DIR) + "/tests/fixtures/apt-2.6/policy-jammy-compose-v2.txt"));
    // The first install fails as the case says; after an update, it works.
    writeFile(docker.dir() + "/apt-get.sh",
              "if [ \"$1\" = update ]; then touch \"$dir/updated\"; fi\n"
              "if [ \"$1\" = install ] && [ ! -e \"$dir/updated\" ] && [ ! -e \"$dir/tried\" ]; then\n"
              "  touch \"$dir/tried\"\n  " + c.onFirstInstall + "\n  printf '%s' '" + c.failure + "' >&2\n  exit 100\nfi\n");
    installerProcess installer(docker);
    nlohmann::json r = postAnswering(installer, "/api/docker/install-compose", "");
    EXPECT_EQ(r["outcome"], c.outcome) << r;
    std::vector<std::string> pkexecCalls;
    for (const std::string& call : docker.systemCalls())
      if (call.starts_with("pkexec\t")) pkexecCalls.push_back(call.substr(7 + fakes.size() + 1));
    // What is left after cutting "pkexec", the tab, the fakes' directory and its slash is the bare
    // command, so the expected lists need no machine-dependent path. Comparing whole lists also
    // proves there is no third attempt.
    EXPECT_EQ(pkexecCalls, c.pkexecCalls);
  }
}

TEST(DockerSetup, AFailedProgramIsAFailureNotADone) {
  fakeDocker docker;
  // 5 is neither of the statuses pkexec keeps for itself, 126 and 127, so it comes from the
  // program that was run and must be reported as a plain failure.
  docker.exitWith("systemctl", 5);
  installerProcess installer(docker);
  nlohmann::json r = postAnswering(installer, "/api/docker/start-service", "");
  EXPECT_EQ(r["outcome"], "failed");
}

TEST(DockerSetup, TheFixesAreGuardedPosts) {
  fakeDocker docker;
  installerProcess installer(docker);
  for (const char* path :
       {"/api/docker/start-service", "/api/docker/grant-access", "/api/docker/install-compose", "/api/docker/install"}) {
    // A GET must not start a fix, since a browser sends one for a mere link or image.
    auto get = installer.client()->get(path);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 405) << path;
    // An empty body is accepted in the tests above, so it is the Sec-Fetch-Site header that earns
    // the 403 here.
    auto crossSite = installer.client()->post(path, "", "text/plain", {{"Sec-Fetch-Site", "cross-site"}});
    ASSERT_TRUE(crossSite);
    EXPECT_EQ(crossSite->status, 403) << path;
    // The body is broken JSON, with a key that has no value and no closing brace.
    auto notObject = installer.client()->post(path, R"({"a")", "application/json");
    ASSERT_TRUE(notObject);
    EXPECT_EQ(notObject->status, 400) << path;
  }
  // Checked once after all the refusals: none of the twelve requests may have reached a system
  // program, not even one that needs no privileges.
  EXPECT_TRUE(docker.systemCalls().empty());
}

}  // namespace
