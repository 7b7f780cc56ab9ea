/*
 * Feeds single lines of Compose output to parseComposeLine and container names to
 * serviceOfContainer, and compares what comes back with hand-written answers. The parameterised
 * suite takes one lineCase per test, from two tables that share one test body, so a new wording
 * needs a new row and no new code. A further test runs whole recorded outputs through the same
 * parser and checks just whether each line is an event, which catches lines the tables have no row
 * for. The container name table stands apart from both and loops inside a single test.
 */
#include "compose_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using k = composeEvent::kind;

// One row of the tables below. An event written as {} is a default composeEvent and stands for a
// line the parser must ignore. An event given with just a kind and a subject leaves both sizes at
// their defaults, so the test also proves that no size is made up for lines such as " postgres
// Pulling ".
struct lineCase {
  const char* name;
  // Kept exactly as Compose prints it, with leading and trailing blanks, carriage returns and
  // escape sequences, since coping with those is part of what is tested.
  std::string line;
  composeEvent event;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of lineCase. Without it a failing case would be shown as a dump of the struct's bytes. The name
// appears as the parameter's value in the output; the tests themselves are numbered, as the suites
// are instantiated without a name generator.
void PrintTo(const lineCase& c, std::ostream* os) { *os << c.name; }

// Needs no set-up of its own: the class exists to give both instantiations one suite to attach to.
class ComposeLine : public ::testing::TestWithParam<lineCase> {};

// Runs once per row. The four checks are EXPECTs, so a wrong kind does not hide a wrong subject or
// size in the same line.
TEST_P(ComposeLine, GivesItsEvent) {
  composeEvent e = parseComposeLine(GetParam().line);
  // Compared as integers so that a mismatch prints two readable numbers; the raw line is added
  // because the kind alone would not tell which wording was misread.
  EXPECT_EQ(static_cast<int>(e.what), static_cast<int>(GetParam().event.what)) << GetParam().line;
  EXPECT_EQ(e.subject, GetParam().event.subject);
  // Sizes are bytes in decimal units: 36.45kB is 36450 and 11.46MB is 11460000, not multiples of
  // 1024. The comparison is exact, so a conversion that cuts off a floating-point product instead
  // of rounding it can fail by one byte. The gigabytes row expects a total of 2500000000, which is
  // more than a signed 32-bit integer holds.
  EXPECT_EQ(e.current, GetParam().event.current);
  // Zero means that the line named no total: "Downloading   5.6MB" gives current 5600000 and total
  // 0. Code that turns the pair into a percentage has to check for that before dividing.
  EXPECT_EQ(e.total, GetParam().event.total);
}

// Lines as Compose 2.26 wrote them through a pipe (tests/fixtures/compose-2.26),
// with their trailing blanks.
INSTANTIATE_TEST_SUITE_P(
    Compose226, ComposeLine,
    ::testing::Values(
        lineCase{"servicePulling", " postgres Pulling ", {k::servicePulling, "postgres"}},
        lineCase{"servicePulledHyphenated", " reverse-proxy Pulled ", {k::servicePulled, "reverse-proxy"}},
        lineCase{"layerPullingFsLayer", " 3c27715b414f Pulling fs layer ", {k::layerWaiting, "3c27715b414f"}},
        lineCase{"layerWaiting", " a7d7e90c409f Waiting ", {k::layerWaiting, "a7d7e90c409f"}},
        lineCase{"layerDownloadingMB",
                 " e0abeb37ef9f Downloading [=======================================>           ]  11.46MB/14.41MB",
                 {k::layerDownloading, "e0abeb37ef9f", 11460000, 14410000}},
        lineCase{"layerDownloadingKBofMB",
                 " 3c27715b414f Downloading [=>                                                 ]  36.45kB/1.069MB",
                 {k::layerDownloading, "3c27715b414f", 36450, 1069000}},
        lineCase{"layerDownloadingPlainBytes",
                 " 8053212911c1 Downloading [==================================================>]     422B/422B",
                 {k::layerDownloading, "8053212911c1", 422, 422}},
        lineCase{"layerVerifying", " d9782b265b8f Verifying Checksum ", {k::layerVerifying, "d9782b265b8f"}},
        lineCase{"layerDownloaded", " d9782b265b8f Download complete ", {k::layerDownloaded, "d9782b265b8f"}},
        lineCase{"layerExtracting",
                 " e0abeb37ef9f Extracting [==================================>                ]   9.83MB/14.41MB",
                 {k::layerExtracting, "e0abeb37ef9f", 9830000, 14410000}},
        lineCase{"layerPullComplete", " e0abeb37ef9f Pull complete ", {k::layerDone, "e0abeb37ef9f"}},
        lineCase{"layerAlreadyExists", " 3c27715b414f Already exists ", {k::layerDone, "3c27715b414f"}},
        lineCase{"networkIgnored", " Network vemra_default  Creating", {}},
        lineCase{"volumeIgnored", " Volume \"vemra_vemra_postgres_data\"  Created", {}},
        lineCase{"containerCreating", " Container vemra-postgres-1  Creating", {k::containerCreating, "vemra-postgres-1"}},
        lineCase{"containerCreated", " Container vemra-reverse-proxy-1  Created",
                 {k::containerCreated, "vemra-reverse-proxy-1"}},
        lineCase{"containerStarting", " Container vemra-backend-1  Starting", {k::containerStarting, "vemra-backend-1"}},
        lineCase{"containerStarted", " Container vemra-backend-1  Started", {k::containerStarted, "vemra-backend-1"}},
        lineCase{"containerWaiting", " Container vemra-postgres-1  Waiting", {k::containerWaiting, "vemra-postgres-1"}},
        lineCase{"containerHealthy", " Container vemra-postgres-1  Healthy", {k::containerHealthy, "vemra-postgres-1"}},
        lineCase{"containerRunning", " Container vemra-frontend-1  Running", {k::containerRunning, "vemra-frontend-1"}},
        lineCase{"composeLogLine", "\x1b[2Kbackend-1  | vemra-backend: cannot load configuration, exiting", {}}));

// Other versions' wordings, from outputs recorded by others (Compose
// 2.18-2.40 plain output, Compose 5's image-named pulls and its 5.0.0
// phase-less layer bars), and what Compose prints on failure.
INSTANTIATE_TEST_SUITE_P(
    OtherWordings, ComposeLine,
    ::testing::Values(
        lineCase{"compose5ImagePulling", " Image postgres:16 Pulling ", {k::servicePulling, "postgres:16"}},
        lineCase{"compose5ImagePulled", " Image ghcr.io/vemra/vemra-backend:latest Pulled ",
                 {k::servicePulled, "ghcr.io/vemra/vemra-backend:latest"}},
        lineCase{"compose5ImageError", " Image caddy:2-alpine Error ", {k::serviceFailed, "caddy:2-alpine"}},
        lineCase{"compose5LayerBarWithoutPhase",
                 " 63a26ae4e8a8 [>                                                  ]   6.89kB/599.9kB ",
                 {k::layerDownloading, "63a26ae4e8a8", 6890, 599900}},
        lineCase{"compose5LayerWithoutText", " 63a26ae4e8a8  ", {}},
        lineCase{"skippedAlreadyBeingPulled", " frontend Skipped - Image is already being pulled by backend ",
                 {k::serviceSkipped, "frontend"}},
        lineCase{"skippedNoImage", " migrate Skipped - No image to be pulled ", {k::serviceSkipped, "migrate"}},
        lineCase{"serviceError", " frontend Error ", {k::serviceFailed, "frontend"}},
        lineCase{"serviceErrorWithMessage",
                 " backend Error manifest for ghcr.io/vemra/vemra-backend:9.9 not found: manifest unknown: manifest unknown",
                 {k::serviceFailed, "backend"}},
        lineCase{"serviceWarning",
                 " backend Warning pull access denied for vemra-backend, repository does not exist or may require "
                 "'docker login': denied: requested access to the resource is denied",
                 {k::serviceFailed, "backend"}},
        lineCase{"recreate", " Container vemra-backend-1  Recreate", {k::containerCreating, "vemra-backend-1"}},
        lineCase{"recreated", " Container vemra-backend-1  Recreated", {k::containerCreated, "vemra-backend-1"}},
        lineCase{"stopped", " Container vemra-backend-1  Stopped", {k::containerExited, "vemra-backend-1"}},
        lineCase{"exited", " Container vemra-migrate-1  Exited", {k::containerExited, "vemra-migrate-1"}},
        lineCase{"containerError", " Container vemra-postgres-1  Error", {k::containerError, "vemra-postgres-1"}},
        lineCase{"removingIgnored", " Container vemra-backend-1  Removing", {}},
        lineCase{"dryRun", " DRY-RUN MODE -  Container vemra-backend-1  Started", {k::containerStarted, "vemra-backend-1"}},
        lineCase{"carriageReturn", " postgres Pulled \r", {k::servicePulled, "postgres"}},
        lineCase{"ansiColours", "\x1b[32m postgres\x1b[0m Pulled", {k::servicePulled, "postgres"}},
        lineCase{"gigabytes", " 9a1b2c3d4e5f Downloading [=>    ]  1.2GB/2.5GB", {k::layerDownloading, "9a1b2c3d4e5f", 1200000000,
                                                                                   2500000000}},
        lineCase{"totalUnknown", " 9a1b2c3d4e5f Downloading   5.6MB", {k::layerDownloading, "9a1b2c3d4e5f", 5600000, 0}},
        lineCase{"daemonError",
                 "Error response from daemon: driver failed programming external connectivity on endpoint "
                 "vemra-reverse-proxy-1: Bind for 0.0.0.0:80 failed: port is already allocated",
                 {}},
        lineCase{"dependencyFailed", "dependency failed to start: container vemra-postgres-1 is unhealthy", {}},
        lineCase{"mustBuildWarning", "WARNING: Some service image(s) must be built from source by running:", {}},
        lineCase{"empty", "", {}},
        lineCase{"blank", "   \r", {}},
        lineCase{"oneWord", " postgres ", {}},
        lineCase{"serviceUnknownVerb", " postgres Interrupted ", {}}));

// Every progress line of the recorded pull and up outputs (Compose starts
// each with a blank) is an event, but for network and volume lines; the
// error Compose ends a failed run with is none.
TEST(ComposeLineRecordings, EveryLineOfARecordedRunIsRead) {
  // The recordings cover pulls and starts, successful and failed, so wordings that appear just on
  // failure are read too.
  for (const char* name : {"pull-empty-store.txt", "pull-all-present.txt", "pull-image-missing.txt",
                           "pull-registry-unreachable.txt", "up-first.txt", "up-running.txt", "up-backend-exits.txt",
                           "up-backend-unhealthy.txt", "up-port-in-use.txt", "up-registry-unreachable.txt"}) {
    // Adds the recording's name to each failure in this round of the loop; the line alone would
    // not tell which file it came from.
    SCOPED_TRACE(name);
    std::vector<std::string> lines = testing_support::lines(testing_support::fixture(std::string("compose-2.26/") + name));
    // An empty list would let the loop below pass without having checked anything. As an ASSERT it
    // ends the whole test, so the recordings after this one are not looked at either.
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
      // Must come before the call to front(), which is undefined on an empty string.
      if (line.empty()) continue;
      bool progress = line.front() == ' ';
      // rfind with position 0 can match at the very start only, so this is a prefix test: a line
      // with " Network " further along is not taken for a resource. The blank after the word keeps
      // a longer first word, such as a service called Networks, from matching.
      bool resource = line.rfind(" Network ", 0) == 0 || line.rfind(" Volume ", 0) == 0;
      // Checks both directions at once. " postgres Pulling " is progress and no resource, so it
      // must give an event; " Network vemra_default  Creating" is both, so it must give none, as
      // must an error without a leading blank. Which kind of event comes back is left to the
      // tables above.
      EXPECT_EQ(parseComposeLine(line).what != k::none, progress && !resource) << line;
    }
  }
}

// An empty service is the expected answer for a name that does not belong to the project or lacks
// the project, service and number parts.
struct containerCase {
  const char* container;
  std::string project;
  std::string service;
};

// The project prefix and the final number are taken off, and what lies between is the service, its
// own hyphens included: "vemra-reverse-proxy-1" without "vemra-" and "-1" leaves "reverse-proxy".
// Both separators must be the same character, so "vemra-backend_1" gives nothing, while a leading
// slash is dropped first. "vemrax-backend-1" shows that the project has to end at a separator, and
// "vemra--1" that the service may not be empty.
TEST(ServiceOfContainer, NamesTheService) {
  const std::vector<containerCase> cases = {
      {"vemra-backend-1", "vemra", "backend"},
      {"vemra-reverse-proxy-1", "vemra", "reverse-proxy"},
      {"vemra-postgres-12", "vemra", "postgres"},
      {"vemra_backend_1", "vemra", "backend"},
      {"vemra_reverse-proxy_1", "vemra", "reverse-proxy"},
      {"/vemra-frontend-1", "vemra", "frontend"},
      {"other-backend-1", "other", "backend"},
      // Not of this project, or not of that shape.
      {"other-backend-1", "vemra", ""},
      {"vemrax-backend-1", "vemra", ""},
      {"vemra-backend", "vemra", ""},
      {"vemra-1", "vemra", ""},
      {"vemra--1", "vemra", ""},
      {"vemra-backend_1", "vemra", ""},
      {"", "vemra", ""},
  };
  for (const containerCase& c : cases) EXPECT_EQ(serviceOfContainer(c.container, c.project), c.service) << c.container;
  // With the project left out, names that start with "vemra" must still be recognised.
  EXPECT_EQ(serviceOfContainer("vemra-backend-1"), "backend");
}

}  // namespace
