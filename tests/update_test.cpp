// Deciding what an update changed, from the Compose file's image references
// and the engine's answers before and after the pull (recordedImages answers of
// Docker 26.1 where the engine's shape matters).
#include "update.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using testing_support::readFile;

// Read while the program starts, before any test runs. A missing fixture would read as empty text,
// which the size check in the first test catches.
const std::string configImages = readFile(SOURCE_DIR "/tests/fixtures/compose-2.26/config-images.txt");

const imageInspectAnswer recordedImages =
    parseImageInspect(readFile(SOURCE_DIR "/tests/fixtures/docker-26.1/image-inspect-stack.json"));

TEST(StackImages, NamesEachServiceItsReferenceAndImageInTheStacksOrder) {
  std::vector<serviceImage> images = stackImages(configImages, recordedImages);
  // An ASSERT, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(images.size(), 4u);
  EXPECT_EQ(images[0].service, "postgres");
  EXPECT_EQ(images[0].reference, "postgres:16");
  EXPECT_EQ(images[0].id, "sha256:256808c685622844ec84c67ef49608876e293fb2d0812d7cce9e47f809558c45");
  EXPECT_EQ(images[1].service, "backend");
  EXPECT_EQ(images[1].reference, "127.0.0.1:5000/vemra/vemra-backend:latest");
  EXPECT_EQ(images[2].service, "frontend");
  EXPECT_EQ(images[3].service, "reverse-proxy");
  // rfind from position 0 can match only at the start, so this is a prefix check.
  for (const serviceImage& i : images) EXPECT_EQ(i.id.rfind("sha256:", 0), 0u) << i.service;
}

TEST(StackImages, AnImageTheEngineLacksHasNoIDAndAStrangerIsLeftOut) {
  // One line per outcome: postgres:16 is in the recording, redis:7 belongs to no service of the
  // stack, and the backend is recognised despite another registry and tag but has no recorded
  // image.
  std::vector<serviceImage> images = stackImages("postgres:16\nredis:7\nghcr.io/vemra/vemra-backend:9\n", recordedImages);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].service, "postgres");
  EXPECT_NE(images[0].id, "");
  EXPECT_EQ(images[1].service, "backend");
  EXPECT_EQ(images[1].id, "");
  EXPECT_TRUE(stackImages("", recordedImages).empty());
}

// `name` becomes part of the test's name, so it must be unique and made of letters and digits.
struct changeCase {
  const char* name;
  std::vector<serviceImage> before, after;
  std::vector<std::string> changed;
};

// Old and new share service and reference and differ in the id alone, as when a pull moves a tag
// to another image.
const serviceImage pgOld{"postgres", "postgres:16", "sha256:aaa"};
const serviceImage pgNew{"postgres", "postgres:16", "sha256:bbb"};
const serviceImage beOld{"backend", "r/vemra-backend:latest", "sha256:111"};
const serviceImage beNew{"backend", "r/vemra-backend:latest", "sha256:222"};
const serviceImage beMissing{"backend", "r/vemra-backend:latest", ""};

class ChangedServices : public ::testing::TestWithParam<changeCase> {};

TEST_P(ChangedServices, AreThoseWhoseReferenceNowNamesAnotherImage) {
  // Compares whole vectors, so the order of the services counts too.
  EXPECT_EQ(changedServices(GetParam().before, GetParam().after), GetParam().changed);
}

// An empty id before and "sha256:222" after counts as changed, as does a service with no entry
// before; the reverse, an id that becomes empty, does not. "both" also fixes the order, postgres
// ahead of backend.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChangedServices,
    ::testing::Values(changeCase{"nothingNew", {pgOld, beOld}, {pgOld, beOld}, {}},
                      changeCase{"newBackend", {pgOld, beOld}, {pgOld, beNew}, {"backend"}},
                      changeCase{"both", {pgOld, beOld}, {pgNew, beNew}, {"postgres", "backend"}},
                      changeCase{"firstTimeThere", {pgOld, beMissing}, {pgOld, beNew}, {"backend"}},
                      // A reference the engine no longer resolves is not a new version.
                      changeCase{"goneAfter", {pgOld, beOld}, {pgOld, beMissing}, {}},
                      changeCase{"serviceNewInTheStack", {pgOld}, {pgOld, beNew}, {"backend"}}),
    [](const auto& info) { return info.param.name; });

TEST(PreviousImageTag, IsOneLocalTagPerService) {
  // The tag holds the service but no version, so tagging a later image moves it and the service
  // keeps a single previous one.
  EXPECT_EQ(previousImageTag("backend"), "vemra-previous/backend:previous");
  EXPECT_EQ(previousImageTag("reverse-proxy"), "vemra-previous/reverse-proxy:previous");
}

}  // namespace
