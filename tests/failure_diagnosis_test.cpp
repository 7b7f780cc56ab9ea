/*
 * Checks how text from failed Docker and Compose runs becomes a user-facing explanation, and how
 * one is built for services that did not start. Each table row carries an output, an error text
 * and the expected kind; one parameterised test body passes both texts to `diagnoseFailure` and
 * inspects what comes back. The four tables share that body, and the last of them holds texts that
 * must yield no diagnosis. Two plain tests follow: one feeds generated port messages through the
 * same function, the other calls `serviceFailure` directly, with no text to recognise.
 */
#include "failure_diagnosis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

// One row of the tables below. Rows are written as positional aggregates, so the order of the
// fields matters: `output` and `errorText` are both strings, and swapping them would still
// compile.
struct failureCase {
  // Reaches the test report only through `PrintTo`. The tables pass no name generator, so
  // GoogleTest numbers the cases and this text is what tells one row from another.
  const char* name;
  // Owned text, because many rows fill it from a fixture file. GoogleTest builds the rows while it
  // registers the tests, so those files are read before the first test body runs.
  std::string output;
  // Passed separately from `output`, and either may be empty. "daemonDownInErrorText" has its
  // wording only here, while "upPortInUse" puts an exit-code sentence here that must not hide the
  // port failure found in the output.
  std::string errorText;
  std::string kind;  ///< "" when nothing should be recognised
  // The default lets a row stop after `kind`. A row can ask for one text only, which is why the
  // port-in-use fixture appears twice: once for "La porta 8080", the busy port, and once for
  // "8081", the port offered instead.
  std::string mustMention = "";  ///< a text the title, message or action must contain
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `failureCase`. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const failureCase& c, std::ostream* os) { *os << c.name; }

// Holds no state; it only ties the tables to the test body below. Its name differs from the
// `diagnosis` result type by the case of one letter.
class Diagnosis : public ::testing::TestWithParam<failureCase> {};

// Runs once for each row of the four tables. A new wording therefore needs a new row and no new
// code, unless it needs a check that the row's fields cannot express.
TEST_P(Diagnosis, RecognisesTheFailure) {
  const failureCase& c = GetParam();
  std::optional<diagnosis> d = diagnoseFailure(c.output, c.errorText);
  // An empty kind turns the expectation round: the result must hold nothing. "fileError" is such a
  // row: it contains "permission denied", but about a `.env` file, so it must not be taken for the
  // Docker permission failure. The return keeps these rows away from the checks below, which need
  // a value.
  if (c.kind.empty()) {
    // The streamed part is evaluated only when the expectation fails, which is exactly when `d`
    // holds a value to dereference.
    EXPECT_FALSE(d.has_value()) << d->kind;
    return;
  }
  // ASSERT rather than EXPECT, because it leaves the test here; the lines below would otherwise
  // dereference an empty optional.
  ASSERT_TRUE(d.has_value());
  // Exact equality matters where a text fits several kinds. "gotPermissionDenied" speaks of
  // connecting to the Docker daemon socket and still has to come out as "permission", not
  // "daemonDown".
  EXPECT_EQ(d->kind, c.kind);
  EXPECT_FALSE(d->title.empty());
  EXPECT_FALSE(d->message.empty());
  EXPECT_FALSE(d->action.empty());
  if (!c.mustMention.empty()) {
    // The three parts are joined so that a row need not say which of them carries the text. The
    // line breaks stop a match from being formed by the end of one part and the start of the next.
    std::string all = d->title + "\n" + d->message + "\n" + d->action;
    EXPECT_NE(all.find(c.mustMention), std::string::npos) << all;
  }
}

// Docker's own words, recorded from Docker 28.2 (tests/fixtures/docker-28.2).
INSTANTIATE_TEST_SUITE_P(
    Recorded, Diagnosis,
    ::testing::Values(
        failureCase{"daemonDown", testing_support::fixture("docker-28.2/server-daemon-down.txt"), "", "daemonDown"},
        // Names a TCP address and says nothing else: still the daemon, not
        // the network.
        failureCase{"daemonDownTcp", testing_support::fixture("docker-28.2/server-daemon-down-tcp.txt"), "", "daemonDown"},
        // Says "connect" and "permission denied": permission, not daemon.
        failureCase{"permissionDenied", testing_support::fixture("docker-28.2/server-permission-denied.txt"), "", "permission"}));

// Compose 2.26's failed runs against a real engine (tests/fixtures/compose-2.26),
// with the error text the run adds.
INSTANTIATE_TEST_SUITE_P(
    RecordedCompose, Diagnosis,
    ::testing::Values(
        failureCase{"upPortInUse", testing_support::fixture("compose-2.26/up-port-in-use.txt"),
                    "docker compose up -d è terminato con codice 1", "portInUse", "La porta 8080"},
        failureCase{"upPortInUseSuggests", testing_support::fixture("compose-2.26/up-port-in-use.txt"), "", "portInUse", "8081"},
        failureCase{"pullImageMissing", testing_support::fixture("compose-2.26/pull-image-missing.txt"),
                    "docker compose pull è terminato con codice 18", "imageMissing"},
        // The registry refused the backend's pull; the pulls that Compose
        // then cancelled say "Cannot connect to the Docker daemon".
        failureCase{"pullRegistryUnreachable", testing_support::fixture("compose-2.26/pull-registry-unreachable.txt"), "", "network"},
        failureCase{"upRegistryUnreachable", testing_support::fixture("compose-2.26/up-registry-unreachable.txt"), "", "network"},
        failureCase{"pullDaemonDown", testing_support::fixture("compose-2.26/daemon-down-pull.txt"), "", "daemonDown"},
        failureCase{"upDaemonDown", testing_support::fixture("compose-2.26/daemon-down-up.txt"), "", "daemonDown"},
        failureCase{"psDaemonDown", testing_support::fixture("compose-2.26/daemon-down-ps.txt"), "", "daemonDown"},
        failureCase{"versionPermissionDenied", testing_support::fixture("compose-2.26/permission-denied-server-version.txt"), "",
                    "permission"},
        failureCase{"pullPermissionDenied", testing_support::fixture("compose-2.26/permission-denied-pull.txt"), "", "permission"},
        failureCase{"upPermissionDenied", testing_support::fixture("compose-2.26/permission-denied-up.txt"), "", "permission"},
        failureCase{"psPermissionDenied", testing_support::fixture("compose-2.26/permission-denied-ps.txt"), "", "permission"},
        failureCase{"versionDaemonDown", testing_support::fixture("compose-2.26/daemon-down-server-version.txt"), "", "daemonDown"},
        failureCase{"version28DaemonDown", testing_support::fixture("compose-2.26/daemon-down-server-version-docker28.txt"), "",
                    "daemonDown"}));

// Wordings as Docker, Docker Desktop and Compose print them (as pasted in
// their public bug reports), each with the part the run adds.
INSTANTIATE_TEST_SUITE_P(
    Known, Diagnosis,
    ::testing::Values(
        failureCase{"portAllocated",
                    " Container vemra-reverse-proxy-1  Starting\n"
                    "Error response from daemon: driver failed programming external connectivity on endpoint "
                    "vemra-reverse-proxy-1 (3f4e1d0c9b8a): Bind for 0.0.0.0:80 failed: port is already allocated\n",
                    "docker compose up -d è terminato con codice 1", "portInUse", "La porta 80"},
        failureCase{"portAllocatedSuggests8080",
                    "Error response from daemon: driver failed programming external connectivity on endpoint "
                    "vemra-reverse-proxy-1 (3f4e1d0c9b8a): Bind for 0.0.0.0:80 failed: port is already allocated\n",
                    "", "portInUse", "8080"},
        failureCase{"userlandProxy443",
                    "Error response from daemon: driver failed programming external connectivity on endpoint "
                    "vemra-reverse-proxy-1 (9d3c…): Error starting userland proxy: listen tcp4 0.0.0.0:443: bind: "
                    "address already in use\n",
                    "", "portInUse", "8443"},
        failureCase{"dockerDesktopPorts",
                    "Error response from daemon: Ports are not available: exposing port TCP 0.0.0.0:8080 -> "
                    "0.0.0.0:0: listen tcp 0.0.0.0:8080: bind: address already in use\n",
                    "", "portInUse", "8081"},
        failureCase{"ipv6Bind",
                    "Error response from daemon: driver failed programming external connectivity on endpoint "
                    "vemra-backend-1 (aa): Bind for [::]:50051 failed: port is already allocated\n",
                    "", "portInUse", "50052"},
        failureCase{"portWithoutRoomAbove",
                    "Error starting userland proxy: listen tcp4 0.0.0.0:65000: bind: address already in use", "",
                    "portInUse", "La porta 65000"},
        failureCase{"noSpace",
                    " e0abeb37ef9f Extracting [====>     ]  1.311MB/14.41MB\n"
                    "failed to register layer: write /usr/lib/x86_64-linux-gnu/libLLVM-15.so.1: no space left on "
                    "device\n",
                    "", "diskFull"},
        failureCase{"dnsFailure",
                    " postgres Pulling \n"
                    "Error response from daemon: Get \"https://registry-1.docker.io/v2/\": dial tcp: lookup "
                    "registry-1.docker.io on 127.0.0.53:53: no such host\n",
                    "", "network"},
        failureCase{"dnsMisbehaving",
                    "Error response from daemon: Get \"https://registry-1.docker.io/v2/\": dial tcp: lookup "
                    "registry-1.docker.io on 192.168.65.7:53: server misbehaving\n",
                    "", "network"},
        failureCase{"registryTimeout",
                    "Error response from daemon: Get \"https://ghcr.io/v2/\": net/http: request canceled while waiting "
                    "for connection (Client.Timeout exceeded while awaiting headers)\n",
                    "", "network"},
        failureCase{"ioTimeout",
                    "Error response from daemon: Get \"https://registry-1.docker.io/v2/\": dial tcp 54.227.20.253:443: "
                    "i/o timeout\n",
                    "", "network"},
        failureCase{"tlsTimeout",
                    "Error response from daemon: Get \"https://registry-1.docker.io/v2/\": net/http: TLS handshake "
                    "timeout\n",
                    "", "network"},
        failureCase{"proxyRefused",
                    "Error response from daemon: Get \"https://registry-1.docker.io/v2/\": proxyconnect tcp: dial tcp "
                    "127.0.0.1:3128: connect: connection refused\n",
                    "", "network"},
        failureCase{"manifestUnknown",
                    " backend Pulling \n"
                    "Error response from daemon: manifest for ghcr.io/vemra/vemra-backend:9.9 not found: manifest "
                    "unknown: manifest unknown\n",
                    "", "imageMissing"},
        failureCase{"pullAccessDenied",
                    " backend Warning pull access denied for vemra-backend, repository does not exist or may require "
                    "'docker login': denied: requested access to the resource is denied\n",
                    "", "imageMissing"},
        failureCase{"ghcrUnauthorized",
                    "Error response from daemon: Head \"https://ghcr.io/v2/vemra/vemra-backend/manifests/latest\": "
                    "unauthorized\n",
                    "", "imageMissing"},
        failureCase{"resolveReferenceNotFound",
                    "failed to resolve reference \"ghcr.io/vemra/vemra-frontend:9.9\": ghcr.io/vemra/vemra-frontend:9.9: "
                    "not found\n",
                    "", "imageMissing"},
        failureCase{"unhealthyDependency",
                    " Container vemra-postgres-1  Waiting\n"
                    " Container vemra-postgres-1  Error\n"
                    "dependency failed to start: container vemra-postgres-1 is unhealthy\n",
                    "", "serviceFailed", "postgres"},
        failureCase{"daemonDownInErrorText", "",
                    "Cannot connect to the Docker daemon at unix:///Users/anna/.docker/run/docker.sock. Is the docker "
                    "daemon running?",
                    "daemonDown"},
        failureCase{"errorDuringConnect",
                    "error during connect: Get \"http://%2F%2F.%2Fpipe%2FdockerDesktopLinuxEngine/v1.46/version\": open "
                    "//./pipe/dockerDesktopLinuxEngine: The system cannot find the file specified.\n",
                    "", "daemonDown"},
        failureCase{"gotPermissionDenied",
                    "Got permission denied while trying to connect to the Docker daemon socket at "
                    "unix:///var/run/docker.sock: Post \"http://%2Fvar%2Frun%2Fdocker.sock/v1.45/images/create\": dial "
                    "unix /var/run/docker.sock: connect: permission denied\n",
                    "", "permission"}));

// What is not recognised keeps its own error text.
INSTANTIATE_TEST_SUITE_P(
    NotRecognised, Diagnosis,
    ::testing::Values(
        failureCase{"cleanRun", testing_support::readFile(std::string(SOURCE_DIR) +
                                                          "/tests/fixtures/compose-2.26/up-first.txt"),
                    "", ""},
        failureCase{"dockerMissing", "", "exec: \"docker\": executable file not found in $PATH", ""},
        failureCase{"composeMissing", testing_support::fixture("docker-28.2/compose-missing.txt"), "", ""},
        failureCase{"fileError", "", "open /home/u/.config/vemra/.env: permission denied", ""},
        failureCase{"timeout", "", "il servizio backend non è pronto dopo 300 secondi", ""}));

// Covers the port arithmetic at its edges, where the recorded texts give only single examples. The
// message is generated, so the port is the only thing that changes between rounds.
TEST(PortSuggestion, FollowsTheUsualAlternatives) {
  struct c {
    int port;
    const char* suggestion;  // "" when none
  };
  // 80 and 443 are expected to move up by 8000, to 8080 and 8443, and 8080 to the next number,
  // 8081. The last two rows sit at the limit: 65534 may still offer 65535, but 65535 is the
  // highest TCP port, so nothing can be offered above it.
  for (c x : std::vector<c>{{80, "8080"}, {443, "8443"}, {8080, "8081"}, {65534, "65535"}, {65535, ""}}) {
    std::string p = std::to_string(x.port);
    std::optional<diagnosis> d =
        diagnoseFailure("Bind for 0.0.0.0:" + p + " failed: port is already allocated", "");
    // A failure here ends the whole test, not just this round, so the ports after it go untried.
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->kind, "portInUse");
    EXPECT_NE(d->title.find(p), std::string::npos) << d->title;
    // Tests the first character, which is the terminator when no suggestion is expected. Searching
    // for "esempio 8081" rather than "8081" ties the number to the suggestion itself; with no
    // suggestion, the word "esempio" must be absent altogether.
    if (*x.suggestion)
      EXPECT_NE(d->action.find(std::string("esempio ") + x.suggestion), std::string::npos) << d->action;
    else
      EXPECT_EQ(d->action.find("esempio"), std::string::npos) << d->action;
  }
}

// `serviceFailure` takes a list of service names and the trouble they share, and returns a
// `diagnosis` directly, not an optional, so no presence check comes first.
TEST(ServiceFailure, NamesTheServiceAndWhatHappened) {
  for (serviceTrouble what : {serviceTrouble::unhealthy, serviceTrouble::exited, serviceTrouble::restarting,
                              serviceTrouble::notReady}) {
    diagnosis d = serviceFailure({"backend"}, what);
    // The same kind that the "unhealthyDependency" row expects from `diagnoseFailure`, so both
    // routes to a failed service agree.
    EXPECT_EQ(d.kind, "serviceFailed");
    EXPECT_NE(d.title.find("backend"), std::string::npos);
    EXPECT_NE(d.message.find("backend"), std::string::npos);
    EXPECT_FALSE(d.action.empty());
  }
  // The loop above would pass even if each trouble gave the same words. This comparison requires
  // an exited service and an unhealthy one to be described differently.
  EXPECT_NE(serviceFailure({"postgres"}, serviceTrouble::exited).message,
            serviceFailure({"postgres"}, serviceTrouble::unhealthy).message);
  // Several services late at once are all named, by their labels.
  diagnosis late = serviceFailure({"backend", "frontend"}, serviceTrouble::notReady);
  // Compared whole, unlike the checks above, because joining the names with "e" also puts the noun
  // and verb in the plural. The title uses the bare names.
  EXPECT_EQ(late.title, "I servizi backend e frontend non si sono avviati correttamente");
  // Here each name stands in brackets after its description, and the sentence closes with the
  // `notReady` wording. Changing a label or that wording means changing this text as well.
  EXPECT_EQ(late.message,
            "Il servizio principale di vemra (backend) e l'interfaccia web di vemra (frontend) non sono diventati "
            "pronti nel tempo previsto.");
}

}  // namespace
