// How much disk the stack's volumes use, from "docker system df -v --format
// json" as the engine (Docker 26.1) answered it with the stack installed.
#include "disk_usage.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// Debian's client (26.1) and Docker's own (28.2) print the same answer.
TEST(DiskUsage, ReadsTheStacksVolumesFromTheRecordedAnswers) {
  // Both recordings must give identical sizes, so one expected map serves the two client versions.
  for (const char* file : {"system-df-v.json", "system-df-v-docker28.json"}) {
    SCOPED_TRACE(file);
    diskUsageAnswer a = parseDiskUsage(testing_support::fixture(std::string("docker-26.1/") + file));
    ASSERT_TRUE(a.usable);
    // The sizes stay optional, so a volume of unknown size could not pass for one of 0 bytes.
    std::map<std::string, std::optional<uint64_t>> sizes;
    for (const volumeUsage& v : a.volumes) {
      EXPECT_EQ(v.project, "vemra") << v.name;
      sizes[v.name] = v.bytes;
    }
    const std::map<std::string, std::optional<uint64_t>> expected = {
        {"vemra_vemra_ca_data", 0},
        {"vemra_vemra_caddy_data", 0},
        {"vemra_vemra_caddy_config", 592},
        {"vemra_vemra_postgres_data", 47440000},
    };
    EXPECT_EQ(sizes, expected);
    // The total is 0 + 0 + 592 + 47440000 = 47440592.
    EXPECT_EQ(projectVolumeBytes(a, "vemra"), 47440592u);
    // A project with no volumes gives no total rather than 0, and so does an empty project name.
    EXPECT_EQ(projectVolumeBytes(a, "other"), std::nullopt);
    EXPECT_EQ(projectVolumeBytes(a, ""), std::nullopt);
  }
}

// Volumes of other projects, and of none, do not count; a volume of the
// project whose size Docker cannot tell makes the total unknown.
TEST(DiskUsage, CountsOnlyTheProjectsVolumesAndOnlyWhenAllAreKnown) {
  // Builds one volume entry by plain concatenation, without escaping, so the arguments must not
  // hold quotes or backslashes.
  auto volume = [](const char* name, const char* labels, const char* size) {
    return std::string("{\"Name\":\"") + name + "\",\"Labels\":\"" + labels + "\",\"Size\":\"" + size + "\"}";
  };
  const std::string mine = volume("vemra_vemra_postgres_data", "com.docker.compose.project=vemra", "1.5GB");
  const std::string theirs = volume("other_data", "com.docker.compose.project=other", "3GB");
  const std::string loose = volume("0f3c9e", "", "12kB");
  // The project label comes second here, so the label list has to be split at its commas, not just
  // read from its start.
  const std::string unknown = volume("vemra_vemra_ca_data", "a=b,com.docker.compose.project=vemra", "N/A");
  // The project name must match whole: if a prefix were enough, these 1000 bytes would be added to
  // vemra's total.
  const std::string prefix = volume("vemraextra_x", "com.docker.compose.project=vemraextra", "1kB");

  auto total = [](const std::string& volumes) {
    return projectVolumeBytes(parseDiskUsage("{\"Images\":[],\"Volumes\":[" + volumes + "]}"), "vemra");
  };
  // Only the first volume counts, and 1.5GB is 1.5 × 1000000000 bytes.
  EXPECT_EQ(total(mine + "," + theirs + "," + loose + "," + prefix), 1500000000u);
  // The known 1.5GB is not reported as a partial sum.
  EXPECT_EQ(total(mine + "," + unknown), std::nullopt);
  EXPECT_EQ(total(theirs), std::nullopt);
  EXPECT_EQ(total(""), std::nullopt);
}

TEST(DiskUsage, AnswersThatAreNotADiskUsageAreNotUsable) {
  // Cutting the last ten characters off this recording leaves JSON that never closes, as when the
  // output is interrupted.
  const std::string recorded = testing_support::fixture("docker-26.1/system-df-v.json");
  for (const std::string& output : std::vector<std::string>{
           "",
           "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?\n",
           recorded.substr(0, recorded.size() - 10),
           // "docker system df --format json" without -v: one line per kind.
           "{\"Active\":\"4\",\"Reclaimable\":\"0B (0%)\",\"Size\":\"47.44MB\",\"TotalCount\":\"4\",\"Type\":\"Local Volumes\"}\n"
           "{\"Active\":\"0\",\"Reclaimable\":\"0B\",\"Size\":\"0B\",\"TotalCount\":\"0\",\"Type\":\"Build Cache\"}\n",
           "{\"Volumes\":null}",
           "{\"Volumes\":[{\"Size\":\"1kB\"}]}",
           "[]",
       }) {
    // The last cases are valid JSON of the wrong shape: a null list, a volume without a name, and
    // an array at the top level.
    diskUsageAnswer a = parseDiskUsage(output);
    EXPECT_FALSE(a.usable) << output;
    EXPECT_EQ(projectVolumeBytes(a, "vemra"), std::nullopt);
  }
  // An empty list is a real answer, unlike the null one above: Docker replied and has no volumes.
  diskUsageAnswer none = parseDiskUsage("{\"Volumes\":[]}");
  EXPECT_TRUE(none.usable);
}

TEST(DiskUsage, ReadsDockersSizesInTheirUnits) {
  struct sizeCase {
    const char* text;
    std::optional<uint64_t> bytes;
  };
  // Units are powers of 1000, so 47.44MB is 47440000 bytes. Spelling is strict: a small k, no
  // space, no binary units, and digits on both sides of a single point. The last case exceeds 64
  // bits and must give no value instead of a wrapped one.
  for (const sizeCase& c : std::vector<sizeCase>{
           {"0B", 0},
           {"592B", 592},
           {"12kB", 12000},
           {"47.44MB", 47440000},
           {"1.2GB", 1200000000},
           {"9.999TB", 9999000000000},
           {"2PB", 2000000000000000},
           {"N/A", std::nullopt},
           {"", std::nullopt},
           {"12", std::nullopt},
           {"12 MB", std::nullopt},
           {"12KB", std::nullopt},
           {"12MiB", std::nullopt},
           {".5MB", std::nullopt},
           {"5.MB", std::nullopt},
           {"1.2.3MB", std::nullopt},
           {"-1B", std::nullopt},
           {"99999999999999999999999PB", std::nullopt},
       })
    EXPECT_EQ(parseDockerSize(c.text), c.bytes) << c.text;
}

}  // namespace
