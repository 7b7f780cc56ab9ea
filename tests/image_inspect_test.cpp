// "docker image inspect" answers, as the engine (Docker 26.1) printed them
// for the stack's images, read into what the manage view shows.
#include "image_inspect.h"

#include <gtest/gtest.h>

#include "test_support.h"
#include "samples.h"

namespace {



// The stack's four images, by the references the Compose file gives, as
// both Docker's client (26.1) and Docker's own (28.2) print them.
TEST(ImageInspect, DescribesEveryImageOfTheRecordedStack) {
  const std::vector<imageVersion> expected = {
      {"postgres:16", "16", postgresDigest, "d330edf78afc", "2026-12-15T12:10:09Z"},
      {backendRef, "latest", backendDigest, "8cd1277e6931", "2026-12-15T12:10:15Z"},
      {frontendRef, "latest", frontendDigest, "79d979b678dd", "2026-12-15T12:10:15Z"},
      {"caddy:2-alpine", "2-alpine", caddyDigest, "2c9b1cd66a30", "2026-12-15T12:10:13Z"},
  };
  for (const char* file : {"image-inspect-stack.json", "image-inspect-stack-docker28.json"}) {
    SCOPED_TRACE(file);
    imageInspectAnswer a = parseImageInspect(testing_support::fixture(std::string("docker-26.1/") + file));
    ASSERT_TRUE(a.usable);
    ASSERT_EQ(a.images.size(), 4u);
    for (const imageVersion& want : expected) {
      const imageDetails* image = findImage(a, want.reference);
      ASSERT_NE(image, nullptr) << want.reference;
      EXPECT_EQ(describeImage(*image, want.reference), want);
    }
  }
}

// The image a container runs, found by its ID; the same image under a second,
// local tag (kept before an update); and one built here, which no registry
// has seen and so has no repository digest: its ID stands in.
TEST(ImageInspect, FindsImagesByIdAndByAnyOfTheirTags) {
  imageInspectAnswer byId = parseImageInspect(testing_support::fixture("docker-26.1/image-inspect-by-id.json"));
  for (std::string ref : {backendId, backendId.substr(7), backendId.substr(7, 12), backendId.substr(0, 19)}) {
    const imageDetails* image = findImage(byId, ref);
    ASSERT_NE(image, nullptr) << ref;
    EXPECT_EQ(image->id, backendId);
    EXPECT_EQ(describeImage(*image, ref).digest, backendDigest) << ref;
  }
  EXPECT_EQ(findImage(byId, backendId.substr(7, 11)), nullptr) << "shorter than Docker's short ID";

  imageInspectAnswer kept = parseImageInspect(testing_support::fixture("docker-26.1/image-inspect-kept-tag.json"));
  for (const char* ref : {"vemra-kept/backend:previous", "127.0.0.1:5000/vemra/vemra-backend:latest",
                          "127.0.0.1:5000/vemra/vemra-backend"}) {
    const imageDetails* image = findImage(kept, ref);
    ASSERT_NE(image, nullptr) << ref;
    EXPECT_EQ(describeImage(*image, ref).digest, backendDigest) << ref;
  }
  EXPECT_EQ(describeImage(kept.images[0], "vemra-kept/backend:previous").tag, "previous");

  imageInspectAnswer local = parseImageInspect(testing_support::fixture("docker-26.1/image-inspect-local-build.json"));
  const imageDetails* built = findImage(local, "vemra-local/backend:built");
  ASSERT_NE(built, nullptr);
  imageVersion v = describeImage(*built, "vemra-local/backend:built");
  EXPECT_EQ(v.digest, built->id);
  EXPECT_EQ(v.shortDigest, built->id.substr(7, 12));
  EXPECT_EQ(v.created, "2026-12-15T12:12:08Z");
}

// Docker Hub names in their long spellings name the same image; other
// tags, other repositories and digests it does not carry do not.
TEST(ImageInspect, MatchesReferencesAsDockerDoes) {
  imageInspectAnswer a = parseImageInspect(testing_support::fixture("docker-26.1/image-inspect-stack.json"));
  struct findCase {
    std::string reference;
    const char* foundTag;  // nullptr: not found
  };
  const std::vector<findCase> cases = {
      {"docker.io/library/postgres:16", "postgres:16"},
      {"library/postgres:16", "postgres:16"},
      {"index.docker.io/library/caddy:2-alpine", "caddy:2-alpine"},
      {"postgres@" + postgresDigest, "postgres:16"},
      {"docker.io/library/postgres:16@" + postgresDigest, "postgres:16"},
      {"postgres:15", nullptr},
      {"postgres", nullptr},  // that is postgres:latest
      {"ghcr.io/vemra/vemra-backend:latest", nullptr},
      {"vemra/vemra-backend:latest", nullptr},
      {"postgres@" + backendDigest, nullptr},
      {"", nullptr},
  };
  for (const findCase& c : cases) {
    const imageDetails* image = findImage(a, c.reference);
    if (!c.foundTag) {
      EXPECT_EQ(image, nullptr) << c.reference;
      continue;
    }
    ASSERT_NE(image, nullptr) << c.reference;
    EXPECT_EQ(image->repoTags.at(0), c.foundTag) << c.reference;
  }
}

// An unknown name among known ones: the array holds the known ones (the
// error went to standard error); all unknown: an empty array. Through one
// pipe with standard error the answer is not JSON.
TEST(ImageInspect, ImagesTheEngineDoesNotKnowAreMissingFromAUsableAnswer) {
  imageInspectAnswer some = parseImageInspect(testing_support::fixture("docker-26.1/image-inspect-one-missing.json"));
  ASSERT_TRUE(some.usable);
  ASSERT_EQ(some.images.size(), 1u);
  EXPECT_NE(findImage(some, "postgres:16"), nullptr);
  EXPECT_EQ(findImage(some, "no-such-image:1"), nullptr);

  imageInspectAnswer none = parseImageInspect(testing_support::fixture("docker-26.1/image-inspect-all-missing.json"));
  EXPECT_TRUE(none.usable);
  EXPECT_TRUE(none.images.empty());

  EXPECT_FALSE(parseImageInspect(testing_support::fixture("docker-26.1/image-inspect-one-missing.txt")).usable);
}

TEST(ImageInspect, OutputThatIsNotAnImageListIsNotUsable) {
  const std::string stack = testing_support::fixture("docker-26.1/image-inspect-stack.json");
  for (const std::string& output : std::vector<std::string>{
           "",
           "\n",
           "Error response from daemon: No such image: postgres:16\n",
           "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?\n",
           stack.substr(0, stack.size() / 2),
           "{\"Id\":\"sha256:ab\"}",
           "[{\"RepoTags\":[\"postgres:16\"]}]",
           "[{\"Id\":\"\"}]",
           "[{\"Id\":7}]",
           "[1]",
           "null",
       }) {
    imageInspectAnswer a = parseImageInspect(output);
    EXPECT_FALSE(a.usable) << output;
    EXPECT_TRUE(a.images.empty()) << output;
  }
}

// Members of the wrong type are left out; a creation time Docker does not
// know (the zero time) or cannot be read is empty, and one with an offset is
// told in UTC.
TEST(ImageInspect, ReadsWhatItCanOfOddMembers) {
  struct createdCase {
    const char* created;
    const char* utc;
  };
  for (const createdCase& c : std::vector<createdCase>{
           {"\"2026-12-15T12:10:09.572538198Z\"", "2026-12-15T12:10:09Z"},
           {"\"2026-12-15T12:10:09Z\"", "2026-12-15T12:10:09Z"},
           {"\"2026-12-15T00:30:00+01:00\"", "2026-12-14T23:30:00Z"},
           {"\"2026-12-31T23:30:00.5-02:30\"", "2027-01-01T02:00:00Z"},
           {"\"0001-01-01T00:00:00Z\"", ""},
           {"\"2026-12-15 12:10:09 +0000 UTC\"", ""},
           {"\"2026-13-15T12:10:09Z\"", ""},
           {"\"2026-12-15T12:10:09.Z\"", ""},
           {"\"2026-12-15T12:10:09\"", ""},
           {"\"\"", ""},
           {"1765800609", ""},
           {"null", ""},
       }) {
    imageInspectAnswer a = parseImageInspect(std::string("[{\"Id\":\"") + backendId +
                                             "\",\"RepoTags\":[\"x:1\",7],\"RepoDigests\":null,\"Created\":" +
                                             c.created + "}]");
    ASSERT_TRUE(a.usable) << c.created;
    EXPECT_EQ(a.images[0].created, c.utc) << c.created;
    EXPECT_EQ(a.images[0].repoTags, std::vector<std::string>{"x:1"});
    EXPECT_TRUE(a.images[0].repoDigests.empty());
  }
}

TEST(ImageInspect, TagsAndShortDigests) {
  struct tagCase {
    const char* reference;
    const char* tag;
  };
  for (const tagCase& c : std::vector<tagCase>{
           {"postgres:16", "16"},
           {"postgres", "latest"},
           {"127.0.0.1:5000/vemra/vemra-backend:latest", "latest"},
           {"127.0.0.1:5000/vemra/vemra-backend", "latest"},
           {"localhost:5000/x", "latest"},
           {"ghcr.io/vemra/vemra-backend:1.4.2", "1.4.2"},
           {"postgres:16@sha256:d330edf78afc7ca487949c65c08676c9926cd804a092a252e9c86deffd96fa23", "16"},
           {"postgres@sha256:d330edf78afc7ca487949c65c08676c9926cd804a092a252e9c86deffd96fa23", ""},
           {"sha256:ce2375e5c1c7f47785ba549ee712c70506afde51484ae94174ec35489c2d0405", ""},
       })
    EXPECT_EQ(imageTag(c.reference), c.tag) << c.reference;

  EXPECT_EQ(shortDigest(backendDigest), "8cd1277e6931");
  for (const char* bad : {"", "sha256:", "sha256:8cd1277e693", "sha256:8cd1277e693z11", "8cd1277e69311208b3316bf7",
                          "sha512:8cd1277e69311208b3316bf7"})
    EXPECT_EQ(shortDigest(bad), "") << bad;
}

}  // namespace
