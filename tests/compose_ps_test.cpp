/*
 * Checks how the answer of Compose's ps command is read, in both of its JSON shapes: one object
 * per line, or one array. The recorded answers are described once, in a table of expected
 * containers, and expectRecorded holds a parsed answer against its row. The array shape is built
 * from the same recordings by asArray, so both shapes are judged by the same expectations. The
 * remaining tests use short hand-written answers to fix what counts as usable, what happens to
 * members of the wrong type and where the health comes from.
 */
#include "compose_ps.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The shape of Compose up to 2.20: the same objects in one JSON array.
std::string asArray(const std::string& perLine) {
  std::string out = "[";
  for (const std::string& line : testing_support::lines(perLine)) {
    if (line.empty()) continue;
    // The opening bracket is one character, so a size above 1 means an object has already been
    // written and a comma is due. Two lines {a} and {b} become [{a},{b}], and input without
    // objects becomes [].
    if (out.size() > 1) out += ",";
    out += line;
  }
  return out + "]\n";
}

// Gives the first container of that service, or null. The pointer leads into the answer's own
// vector, so it must not outlive the answer, and a temporary must not be passed if the result is
// kept.
const containerStatus* find(const psAnswer& a, const std::string& service) {
  for (const containerStatus& c : a.containers)
    if (c.Service == service) return &c;
  return nullptr;
}

// What each recorded answer says, service by service.
struct expectedContainer {
  std::string state;
  std::string health;
  // Pairs of container port and published port, in that order: {80, 8080} is port 80 reached
  // through 8080.
  std::vector<portPublication> ports;
};

struct recordedCase {
  const char* file;
  std::map<std::string, expectedContainer> expected;  ///< every container of the answer
  std::string vemraTag;  ///< the tag the backend and frontend images ran under
};

// These three have to stay above the recorded table, which copies them while it is initialised:
// within a source file such objects are initialised in the order they are defined.
const expectedContainer postgresHealthy{"running", "healthy", {}};
const expectedContainer frontendRunning{"running", "", {}};
const expectedContainer proxyRunning{"running", "", {{80, 8080}, {443, 8443}}};

// The recordings differ in the backend and in the image tag, so a row states those two and the
// other three containers are filled in here.
recordedCase withBackend(const char* file, expectedContainer backend, std::string vemraTag = "latest") {
  return {file,
          {{"postgres", postgresHealthy},
           {"backend", std::move(backend)},
           {"frontend", frontendRunning},
           {"reverse-proxy", proxyRunning}},
          std::move(vemraTag)};
}

const std::vector<recordedCase> recorded = {
    withBackend("ps-all-starting.json", {"running", "starting", {{50051, 50051}, {50052, 50052}}}),
    withBackend("ps-all-healthy.json", {"running", "healthy", {{50051, 50051}, {50052, 50052}}}),
    withBackend("ps-healthy.json", {"running", "healthy", {{50051, 50051}, {50052, 50052}}}),
    withBackend("ps-all-backend-health-starting.json", {"running", "starting", {{50051, 50051}, {50052, 50052}}}, "unhealthy"),
    withBackend("ps-all-backend-unhealthy.json", {"running", "unhealthy", {{50051, 50051}, {50052, 50052}}}, "unhealthy"),
    // Between two restarts a container publishes no port.
    withBackend("ps-all-backend-restarting.json", {"restarting", "starting", {}}, "exits"),
    withBackend("ps-backend-restarting.json", {"restarting", "", {}}, "exits"),
};

// A failed ASSERT leaves this function but not its caller, so the remaining recordings are still
// checked.
void expectRecorded(const psAnswer& a, const recordedCase& c) {
  ASSERT_TRUE(a.usable);
  // Together with the lookup of each expected service below, an equal count proves that there are
  // no extra containers and no service twice.
  ASSERT_EQ(a.containers.size(), c.expected.size());
  for (const auto& [service, want] : c.expected) {
    const containerStatus* got = find(a, service);
    ASSERT_NE(got, nullptr) << service;
    EXPECT_EQ(got->Name, "vemra-" + service + "-1");
    EXPECT_EQ(got->State, want.state) << service;
    EXPECT_EQ(got->Health, want.health) << service;
    // Zero even where the backend is restarting, so in these answers it is the state, not the exit
    // code, that gives a restart away.
    EXPECT_EQ(got->ExitCode, 0);
    const std::map<std::string, std::string> images = {
        {"postgres", "postgres:16"},
        {"backend", "127.0.0.1:5000/vemra/vemra-backend:" + c.vemraTag},
        {"frontend", "127.0.0.1:5000/vemra/vemra-frontend:" + c.vemraTag},
        {"reverse-proxy", "caddy:2-alpine"}};
    // at() throws for a service missing from the map above, so a new service in the table needs
    // its image there as well.
    EXPECT_EQ(got->Image, images.at(service));
    // Each published TCP port once, though Docker lists it for IPv4 and
    // IPv6; the unpublished ones (0) and the proxy's 443/udp not at all.
    EXPECT_EQ(got->Publishers, want.ports) << service;
  }
}

TEST(ComposePs, ReadsEveryRecordedAnswer) {
  for (const recordedCase& c : recorded) {
    SCOPED_TRACE(c.file);
    expectRecorded(parseComposePs(testing_support::fixture(std::string("compose-2.26/") + c.file)), c);
  }
}

// The readiness watch's first sign of life is the exact marker, not the
// parsed answer.
TEST(ComposePs, ARunningContainerIsToldByTheExactMarker) {
  struct markerCase {
    std::string output;
    bool running;
  };
  // The match is on the text "State":"running" without a blank after the colon, which is why the
  // spaced variant is false and the line that is no JSON is true. The recording with a restarting
  // backend is true because its other containers run.
  for (const markerCase& c : std::vector<markerCase>{
           {testing_support::fixture("compose-2.26/ps-healthy.json"), true},
           {testing_support::fixture("compose-2.26/ps-backend-restarting.json"), true},
           {"", false},
           {R"({"Name":"vemra-postgres-1","State":"created"})", false},
           {R"({"Name":"vemra-postgres-1", "State": "running"})", false},
           {R"(not json "State":"running")", true},
       })
    EXPECT_EQ(reportsRunningContainer(c.output), c.running) << c.output;
}

TEST(ComposePs, ReadsTheOlderArrayShapeAlike) {
  for (const recordedCase& c : recorded) {
    SCOPED_TRACE(c.file);
    psAnswer perLine = parseComposePs(testing_support::fixture(std::string("compose-2.26/") + c.file));
    psAnswer array = parseComposePs(asArray(testing_support::fixture(std::string("compose-2.26/") + c.file)));
    expectRecorded(array, c);
    // Adds what expectRecorded does not look at: the containers come in the same order from both
    // shapes.
    EXPECT_EQ(array.containers, perLine.containers);
  }
}

// An empty project must stay distinct from an unreadable answer: both have no containers, and
// usable alone tells them apart.
TEST(ComposePs, NoContainersIsAUsableAnswer) {
  for (const char* output : {"", "\n", "  \r\n", "[]", "[]\n"}) {
    psAnswer a = parseComposePs(output);
    EXPECT_TRUE(a.usable) << '"' << output << '"';
    EXPECT_TRUE(a.containers.empty());
  }
}

// One bad line spoils the whole answer: the good first object is not handed out when a cut-off
// line follows or a warning precedes it. State is the one member an object cannot do without, and
// it must be a string, so {"State":1} is refused too.
TEST(ComposePs, TextThatIsNotAContainerListIsNotUsable) {
  const std::string first = testing_support::lines(testing_support::fixture("compose-2.26/ps-all-healthy.json")).front();
  const std::vector<std::string> outputs = {
      "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?\n",
      "no configuration file provided: not found\n",
      // A good line followed by one cut short.
      first + "\n" + first.substr(0, first.size() / 2) + "\n",
      // Warnings on the same stream as the answer.
      "time=\"2026-12-15T07:22:45Z\" level=warning msg=\"…\"\n" + first + "\n",
      "{\"Name\":\"vemra-backend-1\",\"Service\":\"backend\"}\n",
      "[{\"Name\":\"vemra-backend-1\",\"Service\":\"backend\"}]",
      "{\"State\":1}",
      "[1,2]",
      "\"running\"",
      "null",
      "42",
  };
  for (const std::string& output : outputs) {
    psAnswer a = parseComposePs(output);
    EXPECT_FALSE(a.usable) << output;
    EXPECT_TRUE(a.containers.empty()) << output;
  }
}

TEST(ComposePs, MembersOfUnexpectedTypesAreLeftOut) {
  psAnswer a = parseComposePs(
      "{\"State\":\"exited\",\"Service\":7,\"Name\":null,\"Health\":[],\"ExitCode\":\"1\","
      "\"Publishers\":{\"PublishedPort\":80}}\n"
      "{\"State\":\"running\",\"Service\":\"reverse-proxy\",\"ExitCode\":137,"
      "\"Publishers\":[1,{\"PublishedPort\":\"80\"},{\"PublishedPort\":443},{\"URL\":\"::\"},"
      "{\"TargetPort\":443,\"PublishedPort\":8443,\"Protocol\":\"udp\"}]}\n");
  ASSERT_TRUE(a.usable);
  ASSERT_EQ(a.containers.size(), 2u);
  // Service 7, Name null, Health [] and ExitCode "1" each fall back to the empty value or 0, and
  // Publishers given as an object yields no ports.
  EXPECT_EQ(a.containers[0], (containerStatus{"", "", "exited", "", 0, {}, ""}));
  // Of the five publishers one remains: the bare 1, the port given as text, the entry without a
  // port and the udp one leave nothing. The 443 has no TargetPort, hence the 0 in front.
  EXPECT_EQ(a.containers[1], (containerStatus{"reverse-proxy", "", "running", "", 137, {{0, 443}}, ""}));
}

TEST(ComposePs, HealthFromStatusOnlyWhenTheMemberIsEmpty) {
  psAnswer a = parseComposePs(
      "{\"State\":\"running\",\"Service\":\"a\",\"Status\":\"Up 2 minutes (unhealthy)\"}\n"
      "{\"State\":\"running\",\"Service\":\"b\",\"Status\":\"Up 2 minutes (healthy)\",\"Health\":\"\"}\n"
      "{\"State\":\"running\",\"Service\":\"c\",\"Status\":\"Up 2 minutes (healthy)\",\"Health\":\"unhealthy\"}\n"
      "{\"State\":\"running\",\"Service\":\"d\",\"Status\":\"Up 2 minutes\"}\n");
  ASSERT_TRUE(a.usable);
  ASSERT_EQ(a.containers.size(), 4u);
  // "unhealthy" contains "healthy", so a plain search for the shorter word would misread this
  // status.
  EXPECT_EQ(a.containers[0].Health, "unhealthy");
  EXPECT_EQ(a.containers[1].Health, "healthy");
  // The member wins over the status text when the two disagree.
  EXPECT_EQ(a.containers[2].Health, "unhealthy");
  EXPECT_EQ(a.containers[3].Health, "");
}

}  // namespace
