// Docker's words for an engine it cannot reach are read once: the
// pre-flight check and the diagnosis of a failed step tell every recorded
// text the same way.
#include "docker_errors.h"

#include <gtest/gtest.h>

#include <string>

#include "failure_diagnosis.h"
#include "preflight.h"
#include "test_support.h"

namespace {

struct engineCase {
  const char* name;
  std::string text;
  engineTrouble trouble;
  const char* checkState;     ///< what the pre-flight check says with this as the daemon's answer
  const char* diagnosisKind;  ///< what the diagnosis of a failed step says ("" for none)
};

void PrintTo(const engineCase& c, std::ostream* os) { *os << c.name; }

class EngineTrouble : public ::testing::TestWithParam<engineCase> {};

TEST_P(EngineTrouble, IsToldAlikeByTheCheckAndTheDiagnosis) {
  const engineCase& c = GetParam();
  EXPECT_EQ(engineTroubleIn(c.text), c.trouble);
  dockerAnswers a;
  a.compose.output = "Docker Compose version v2.29.1\n";
  a.server.output = c.text;
  a.server.code = 1;
  a.server.error = "exit status 1";
  EXPECT_EQ(judgeDocker(a, false).state, c.checkState);
  std::optional<diagnosis> d = diagnoseFailure(c.text, "exit status 1");
  EXPECT_EQ(d ? d->kind : "", c.diagnosisKind);
}

INSTANTIATE_TEST_SUITE_P(
    Recorded, EngineTrouble,
    ::testing::Values(
        engineCase{"permissionDenied", testing_support::fixture("docker-28.2/server-permission-denied.txt"), engineTrouble::permission,
                   "permission", "permission"},
        engineCase{"daemonDown", testing_support::fixture("docker-28.2/server-daemon-down.txt"), engineTrouble::notRunning,
                   "daemonDown", "daemonDown"},
        engineCase{"daemonDownTcp", testing_support::fixture("docker-28.2/server-daemon-down-tcp.txt"), engineTrouble::notRunning,
                   "daemonDown", "daemonDown"},
        engineCase{"gotPermissionDeniedUpperCase",
                   "GOT PERMISSION DENIED while trying to connect to the Docker daemon socket at unix:///x.sock",
                   engineTrouble::permission, "permission", "permission"},
        engineCase{"errorDuringConnect",
                   "error during connect: Get \"http://%2F%2F.%2Fpipe%2FdockerDesktopLinuxEngine/v1.46/version\": "
                   "open //./pipe/dockerDesktopLinuxEngine: The system cannot find the file specified.\n",
                   engineTrouble::notRunning, "daemonDown", "daemonDown"},
        // A file the engine may not read is not a socket refused to the user.
        engineCase{"otherPermission", "open /home/u/.docker/config.json: permission denied\n", engineTrouble::none,
                   "daemonDown", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
