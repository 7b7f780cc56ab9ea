// The stack document the manage view reads, from recorded ps and inspect
// answers of an installed stack.
#include "stack_document.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support.h"
#include "samples.h"

// GoogleTest finds this overload by argument-dependent lookup, so a failed comparison prints the
// fields instead of raw bytes. Inside the anonymous namespace below, that lookup would miss it.
void PrintTo(const installedService& s, std::ostream* os) {
  *os << s.name << " " << s.container << " " << s.health << " " << s.image << " " << s.tag << " " << s.digest << " "
      << s.created;
}

namespace {


// One row of the table: two raw command answers and the services they must combine into.
struct servicesCase {
  const char* label;
  std::string ps;       // a recorded ps --all answer
  std::string inspect;  // a recorded image inspect answer
  std::vector<installedService> expected;
};

// The raw text goes through both parsers before the join, so a change in either parser shows up
// here too. Container state, health, image and tag survive without inspect; digest and creation
// time need it.
TEST(StackServices, CombineWhatPsAndInspectSaid) {
  const std::string healthyPs = testing_support::fixture("docker-26.1/compose-ps-all.json");
  const std::string stackImages = testing_support::fixture("docker-26.1/image-inspect-stack.json");
  // Every service, in the stack's order, with nothing but its name.
  const std::vector<installedService> nothingKnown = {{"postgres", "", "", "", "", "", ""},
                                                  {"backend", "", "", "", "", "", ""},
                                                  {"frontend", "", "", "", "", "", ""},
                                                  {"reverse-proxy", "", "", "", "", "", ""}};
  const std::vector<servicesCase> cases = {
      {"installed and healthy",
       healthyPs,
       stackImages,
       {{"postgres", "healthy", "healthy", "postgres:16", "16", postgresDigest, "2026-12-15T12:10:09Z"},
        {"backend", "healthy", "healthy", backendRef, "latest", backendDigest, "2026-12-15T12:10:15Z"},
        {"frontend", "running", "", frontendRef, "latest", frontendDigest, "2026-12-15T12:10:15Z"},
        {"reverse-proxy", "running", "", "caddy:2-alpine", "2-alpine", caddyDigest, "2026-12-15T12:10:13Z"}}},
      // Inspect knew only postgres: the others keep what ps told.
      {"images missing from inspect",
       healthyPs,
       testing_support::fixture("docker-26.1/image-inspect-one-missing.json"),
       {{"postgres", "healthy", "healthy", "postgres:16", "16", postgresDigest, "2026-12-15T12:10:09Z"},
        {"backend", "healthy", "healthy", backendRef, "latest", "", ""},
        {"frontend", "running", "", frontendRef, "latest", "", ""},
        {"reverse-proxy", "running", "", "caddy:2-alpine", "2-alpine", "", ""}}},
      {"a backend restarting under another tag",
       testing_support::fixture("compose-2.26/ps-all-backend-restarting.json"),
       "[]",
       {{"postgres", "healthy", "healthy", "postgres:16", "16", "", ""},
        {"backend", "restarting", "starting", "127.0.0.1:5000/vemra/vemra-backend:exits", "exits", "", ""},
        {"frontend", "running", "", "127.0.0.1:5000/vemra/vemra-frontend:exits", "exits", "", ""},
        {"reverse-proxy", "running", "", "caddy:2-alpine", "2-alpine", "", ""}}},
      {"no containers",
       "",
       stackImages,
       nothingKnown},
      {"ps not usable",
       "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?\n",
       "",
       nothingKnown},
  };
  // EXPECT_EQ lets the loop go on after a failure, so the label is what tells which row broke. In
  // the last row an error message stands where ps output belongs, and the parser must still yield
  // the four bare names.
  for (const servicesCase& c : cases)
    EXPECT_EQ(installedServices(parseComposePs(c.ps), parseImageInspect(c.inspect)), c.expected) << c.label;
}

// Comparing the whole string pins member order, the lack of spaces and the closing newline, not
// just the values. A new member in the document breaks this test until it is added here.
TEST(StackDocument, HasExactlyTheMembersThePageReads) {
  stackView view;
  view.installed = true;
  view.url = "https://localhost:8443";
  view.workDir = "/home/ada/.config/vemra";
  view.services = {{"postgres", "healthy", "healthy", "postgres:16", "16", postgresDigest, "2026-12-15T12:10:09Z"}};
  view.dataBytes = 47440592;
  // The 123 and "manual" set here must stay out of the document, which gives only the backup's
  // name and createdAt.
  view.lastBackup = backupFile{"vemra-backup-2026-12-15-143005.tar", "2026-12-15T14:30:05Z", 123, "manual"};
  EXPECT_EQ(stackDocument(view),
            R"({"installed":true,"url":"https://localhost:8443","workDir":"/home/ada/.config/vemra",)"
            R"("services":[{"name":"postgres","container":"healthy","health":"healthy","image":"postgres:16",)"
            R"("tag":"16","digest":")" + postgresDigest + R"(","created":"2026-12-15T12:10:09Z"}],)"
            R"("dataBytes":47440592,"lastBackup":{"name":"vemra-backup-2026-12-15-143005.tar",)"
            R"("createdAt":"2026-12-15T14:30:05Z"},"dockerAnswers":true})"
            "\n");
}

// An untouched view gives null for the data size and the last backup, but an empty string for the
// address and an empty array for the services.
TEST(StackDocument, UnknownsAreNull) {
  stackView view;
  // The byte ff can't occur in valid UTF-8, and by default nlohmann's dump throws on it. The
  // document must still be written, with that byte replaced by U+FFFD, the bytes ef bf bd, and the
  // x after it kept.
  view.workDir = std::string("/home/\xff") + "x";
  EXPECT_EQ(stackDocument(view),
            "{\"installed\":false,\"url\":\"\",\"workDir\":\"/home/\xef\xbf\xbdx\",\"services\":[],"
            "\"dataBytes\":null,\"lastBackup\":null,\"dockerAnswers\":true}\n");
  // Zero is a known size and must stay 0. Testing the value instead of its presence would turn it
  // into null.
  view.dataBytes = 0;
  EXPECT_EQ(nlohmann::json::parse(stackDocument(view))["dataBytes"], 0);
}

}  // namespace
