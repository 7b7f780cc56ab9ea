/*
 * Exercises the reading of apt's policy output, the choice of Docker packages made from it, and
 * the judgement of how a pkexec run ended. Policy text goes through parseAptPolicy and on to
 * offeredComposePackage or offeredDockerPackages, so the choices are tested on real parser output;
 * a process result goes straight to judgeAuthorisedRun. The inputs are recorded files, literal
 * text or hand-built results, held in tables that drive one parameterised test each. A last plain
 * test pins the JSON that setupDocument writes.
 */
#include "docker_setup.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_support.h"

// How a package shows in a failed comparison.
void PrintTo(const aptPolicy& p, std::ostream* os) {
  *os << "{" << p.name << ", installed " << p.installed << ", candidate " << p.candidate << "}";
}

namespace {

using testing_support::readFile;

// Called while googletest expands the case tables, which happens before any test body runs; a
// fixture that cannot be read therefore matters to the whole program and not just to one case.
std::string policyFixture(const std::string& name) {
  return readFile(std::string(SOURCE_DIR) + "/tests/fixtures/apt-2.6/" + name);
}

// ---------------------------------------------------------------------------
// apt's policy, as "apt-cache policy" prints it (LC_ALL=C). The recordings
// come from apt 2.6 on Debian; the bookworm and jammy ones are written in
// the same shape with those archives' versions.

struct policyCase {
  const char* name;
  std::string text;
  // In the order apt printed them, repeats included. An empty version stands for apt's "(none)".
  std::vector<aptPolicy> packages;
  std::string composePackage;  // what offeredComposePackage makes of it
};

// googletest finds PrintTo through the namespace of its argument, so it has to stand beside the
// type. Printing the name alone keeps whole policy texts out of failure messages.
void PrintTo(const policyCase& c, std::ostream* os) { *os << c.name; }

class AptPolicy : public ::testing::TestWithParam<policyCase> {};

TEST_P(AptPolicy, ReadsEachPackageAndTheComposePackageOnOffer) {
  const policyCase& c = GetParam();
  // The parse and the choice are checked apart, so a failure tells which of the two went wrong.
  // The choice works on what the parser returned, not on the expected list.
  std::vector<aptPolicy> packages = parseAptPolicy(c.text);
  EXPECT_EQ(packages, c.packages);
  EXPECT_EQ(offeredComposePackage(packages), c.composePackage);
}

// Each inner list reads name, installed, candidate. The first case shows that a package already
// installed still counts as on offer. The last one also has \r\n line ends: they must not stick to
// the versions, and 1:2.20.0-1 has to be judged by the 2 after the colon, since taking the epoch 1
// as the major number would reject it as Compose v1.
INSTANTIATE_TEST_SUITE_P(
    Recordings, AptPolicy,
    ::testing::Values(
        policyCase{"installedComposeV2", policyFixture("policy-compose-v2-installed.txt"),
                   {{"docker-compose", "2.26.1-4", "2.26.1-4"}}, "docker-compose"},
        policyCase{"candidateOnly", policyFixture("policy-candidate-only.txt"),
                   {{"podman-docker", "", "4.3.1+ds1-8+deb12u1+b3"}}, ""},
        policyCase{"noneAtAll", policyFixture("policy-none.txt"), {{"awk", "", ""}}, ""},
        // apt prints nothing for a package it does not know.
        policyCase{"unknownPackage", policyFixture("policy-unknown.txt"), {}, ""},
        // The old Compose v1 goes by the same name: never offered.
        policyCase{"composeV1Only", policyFixture("policy-bookworm-compose-v1.txt"),
                   {{"docker-compose", "", "1.29.2-3"}}, ""},
        // A package with no candidate is passed over for the next.
        policyCase{"pluginWithoutCandidateThenV2", policyFixture("policy-jammy-compose-v2.txt"),
                   {{"docker-compose-plugin", "", ""}, {"docker-compose-v2", "", "2.24.6+ds1-0ubuntu1~22.04.1"}},
                   "docker-compose-v2"},
        // Docker's own package comes first, whatever order apt prints.
        policyCase{"pluginPreferred",
                   policyFixture("policy-jammy-compose-v2.txt") + policyFixture("policy-compose-v2-installed.txt") +
                       "docker-compose-plugin:\n  Installed: (none)\n  Candidate: 2.29.1-1~debian.12~bookworm\n"
                       "  Version table:\n",
                   {{"docker-compose-plugin", "", ""},
                    {"docker-compose-v2", "", "2.24.6+ds1-0ubuntu1~22.04.1"},
                    {"docker-compose", "2.26.1-4", "2.26.1-4"},
                    {"docker-compose-plugin", "", "2.29.1-1~debian.12~bookworm"}},
                   "docker-compose-plugin"},
        // An epoch before the version does not hide its major number.
        policyCase{"epoch", "docker-compose:\r\n  Installed: (none)\r\n  Candidate: 1:2.20.0-1\r\n",
                   {{"docker-compose", "", "1:2.20.0-1"}}, "docker-compose"}));

// The packages that install Docker, from the policy of the engine, CLI and
// Compose packages together.
struct dockerPackagesCase {
  const char* name;
  std::string text;
  // Order matters in the comparison: engine, then its CLI where there is one, then Compose. Empty
  // means that no complete set is on offer.
  std::vector<std::string> packages;
};

void PrintTo(const dockerPackagesCase& c, std::ostream* os) { *os << c.name; }

class DockerPackages : public ::testing::TestWithParam<dockerPackagesCase> {};

TEST_P(DockerPackages, AreAnEngineItsCLIAndComposeV2OrNone) {
  const dockerPackagesCase& c = GetParam();
  EXPECT_EQ(offeredDockerPackages(parseAptPolicy(c.text)), c.packages);
}

// Every block ends in a newline, so a recording can be joined on behind it and its first package
// still starts a line of its own.
const std::string dockerArchive =
    "docker-ce:\n  Installed: (none)\n  Candidate: 5:28.2.2-1~debian.12~bookworm\n  Version table:\n"
    "docker-ce-cli:\n  Installed: (none)\n  Candidate: 5:28.2.2-1~debian.12~bookworm\n  Version table:\n"
    "docker-compose-plugin:\n  Installed: (none)\n  Candidate: 2.36.2-1~debian.12~bookworm\n  Version table:\n";
// An engine with no CLI entry; the text joined behind it decides the result. With Compose 1.29.2-3
// nothing is offered, with 2.24.6 the answer is docker.io and docker-compose-v2.
const std::string bookwormEngine =
    "docker.io:\n  Installed: (none)\n  Candidate: 20.10.24+dfsg1-1+deb12u1+b6\n  Version table:\n";

// The second case has two complete sets on offer at once, and the answer must be one whole set,
// not an engine from one archive with the CLI of the other.
INSTANTIATE_TEST_SUITE_P(
    Recordings, DockerPackages,
    ::testing::Values(
        dockerPackagesCase{"distribution", policyFixture("policy-docker-packages-trixie.txt"),
                           {"docker.io", "docker-cli", "docker-compose"}},
        dockerPackagesCase{"dockersOwnArchiveFirst", dockerArchive + policyFixture("policy-docker-packages-trixie.txt"),
                           {"docker-ce", "docker-ce-cli", "docker-compose-plugin"}},
        // An engine without Compose v2 on offer is not enough.
        dockerPackagesCase{"engineWithComposeV1Only", bookwormEngine + policyFixture("policy-bookworm-compose-v1.txt"),
                           {}},
        // Compose from one archive beside the distribution's engine, which
        // has no CLI package of its own.
        dockerPackagesCase{"engineAndComposeFromElsewhere", bookwormEngine + policyFixture("policy-jammy-compose-v2.txt"),
                           {"docker.io", "docker-compose-v2"}},
        dockerPackagesCase{"nothingKnown", policyFixture("policy-unknown.txt"), {}}));

// ---------------------------------------------------------------------------
// How a run through pkexec ended.

processResult ended(processEnding ending, int code, std::string output = "") {
  processResult r;
  r.ending = ending;
  r.code = code;
  r.output = std::move(output);
  // Only a plain exit with 0 leaves the error unset. Exited with 126 gives "exit status 126", and
  // a program that never started gets a text of the same form.
  if (ending != processEnding::exited || code != 0) r.error = "exit status " + std::to_string(code);
  return r;
}

struct pkexecCase {
  const char* name;
  processResult ran;
  setupOutcome outcome;
  // An empty string is found at position 0 of any message, so the "done" case makes no demand on
  // the wording.
  std::string messageHas;
  bool linksTheGuide;
};

void PrintTo(const pkexecCase& c, std::ostream* os) { *os << c.name; }

class AuthorisedRun : public ::testing::TestWithParam<pkexecCase> {};

TEST_P(AuthorisedRun, TellsTheOutcomeInItalianWithNoCommand) {
  const pkexecCase& c = GetParam();
  // Every case is judged for the same fix, startService, which is why the failed run expects a
  // message about starting the service.
  setupResult r = judgeAuthorisedRun(dockerFix::startService, c.ran);
  EXPECT_EQ(r.outcome, c.outcome);
  EXPECT_NE(r.message.find(c.messageHas), std::string::npos) << r.message;
  EXPECT_EQ(r.link, c.linksTheGuide ? std::string(engineAfterInstallGuide) : "");
  // The blank after pkexec is deliberate: the message for a missing pkexec has to name the
  // program, while "pkexec something" would be a command shown to the user.
  for (const char* sign : {"sudo", "systemctl", "pkexec "})
    EXPECT_EQ(r.message.find(sign), std::string::npos) << r.message;
}

// Code 127 appears twice, so only the program's output separates a refusal from a missing password
// agent. The timed-out case carries code 0 and must still not count as done: the way the run ended
// goes before its code.
INSTANTIATE_TEST_SUITE_P(
    Endings, AuthorisedRun,
    ::testing::Values(
        pkexecCase{"done", ended(processEnding::exited, 0), setupOutcome::done, "", false},
        pkexecCase{"dismissed", ended(processEnding::exited, 126), setupOutcome::dismissed, "non confermata", false},
        pkexecCase{"notAuthorised",
                   ended(processEnding::exited, 127, "Error executing command as another user: Not authorized\n"),
                   setupOutcome::notAuthorised, "Autorizzazione negata", true},
        pkexecCase{"noAgent",
                   ended(processEnding::exited, 127,
                         "Error executing command as another user: No authentication agent found.\n"),
                   setupOutcome::noAgent, "nessun programma può chiedere la password", true},
        pkexecCase{"noPkexec", ended(processEnding::notStarted, 2), setupOutcome::noPkexec, "manca pkexec", true},
        pkexecCase{"nobodyAnswered", ended(processEnding::timedOut, 0), setupOutcome::timedOut, "annullata", false},
        pkexecCase{"programFailed", ended(processEnding::exited, 1, "Failed to start docker.service: Unit not found.\n"),
                   setupOutcome::failed, "avviare il servizio Docker", true}));

TEST(SetupDocument, CarriesTheTypedOutcome) {
  // Comparing parsed documents leaves key order and spacing free. The link has to be present even
  // when it is empty.
  nlohmann::json doc = nlohmann::json::parse(
      setupDocument({setupOutcome::dismissed, "Autorizzazione non confermata.", ""}));
  EXPECT_EQ(doc, nlohmann::json({{"outcome", "dismissed"}, {"message", "Autorizzazione non confermata."}, {"link", ""}}));
}

}  // namespace
