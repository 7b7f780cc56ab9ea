/*
 * Checks the helpers behind backup and restore: reading Compose's JSON configuration into a
 * layout, quoting names and text for SQL, judging free disk space and printing byte counts. Each
 * test hands over literal or recorded input and compares the returned value. The space and size
 * tests belong together, since the refusal text carries sizes written as humanBytes writes them,
 * with a decimal comma.
 */
#include "stack_data.h"

#include <gtest/gtest.h>

#include "backup.h"
#include "restore.h"
#include "test_support.h"

namespace {

using testing_support::readFile;

// What Compose 2.26 says of an installed stack's folder, recorded.
TEST(ComposeConfig, NamesTheProjectTheImagesAndTheRealVolumeNames) {
  std::optional<composeLayout> layout =
      parseComposeConfig(readFile(std::string(SOURCE_DIR) + "/tests/fixtures/compose-2.26/config.json"));
  // Stops the test here on an empty result, because the lines below dereference the optional.
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->project, "vemra");
  EXPECT_EQ(layout->postgresImage, "postgres:16");
  // Compose puts the project name before the volume's key, so vemra plus vemra_postgres_data gives
  // the doubled prefix.
  EXPECT_EQ(layout->dataVolume, "vemra_vemra_postgres_data");
  EXPECT_EQ(layout->caVolume, "vemra_vemra_ca_data");
  using image = std::pair<std::string, std::string>;
  // The vector comparison is order-sensitive: the pairs must come out sorted by service name.
  EXPECT_EQ(layout->images, (std::vector<image>{{"backend", "ghcr.io/vemra/vemra-backend:latest"},
                                                {"frontend", "ghcr.io/vemra/vemra-frontend:latest"},
                                                {"postgres", "postgres:16"},
                                                {"reverse-proxy", "caddy:2-alpine"}}));
}

TEST(ComposeConfig, AnAnswerWithoutTheDatabaseOrItsVolumesIsNotUsable) {
  // Unusable input must give an empty result, not an exception. The last three objects fail in
  // turn for an absent database volume, an absent project name and an image that is a number.
  for (const char* text : {
           "",
           "not json",
           "[]",
           R"({"name":"vemra","services":[],"volumes":{}})",
           R"({"name":"vemra","services":{"postgres":{"image":"postgres:16"}},"volumes":{"vemra_ca_data":{"name":"x"}}})",
           R"({"services":{"postgres":{"image":"postgres:16"}},"volumes":{"vemra_ca_data":{"name":"a"},"vemra_postgres_data":{"name":"b"}}})",
           R"({"name":"p","services":{"postgres":{"image":5}},"volumes":{"vemra_ca_data":{"name":"a"},"vemra_postgres_data":{"name":"b"}}})",
       })
    EXPECT_FALSE(parseComposeConfig(text)) << text;
}

TEST(SQLQuoting, DoublesTheQuoteItIsIn) {
  EXPECT_EQ(quotedIdentifier("vemra"), "\"vemra\"");
  // Only the enclosing kind of quote is doubled; the single quote passes through unchanged.
  EXPECT_EQ(quotedIdentifier("we\"ird'"), "\"we\"\"ird'\"");
  EXPECT_EQ(quotedLiteral("o'clock\""), "'o''clock\"'");
}

TEST(BackupSpace, RefusesWhenTheDatabaseAndHeadroomDoNotFit) {
  EXPECT_EQ(judgeBackupSpace(1'000'000'000, 2'000'000'000), "");
  // The boundary is inclusive: free space exactly equal to database plus headroom is enough.
  EXPECT_EQ(judgeBackupSpace(1'000'000'000, 1'000'000'000 + backupHeadroomBytes), "");
  EXPECT_EQ(judgeBackupSpace(1'000'000'000, 500'000'000),
            "spazio su disco insufficiente per il backup: servono circa 1,1 GB, liberi 500 MB. Libera spazio sul "
            "disco e riprova.");
}

TEST(HumanBytes, ReadsAsPeopleWriteSizes) {
  EXPECT_EQ(humanBytes(0), "0 byte");
  EXPECT_EQ(humanBytes(999), "999 byte");
  // Units step by 1000, not 1024: 12345 / 1000 is 12.345, shown with one decimal.
  EXPECT_EQ(humanBytes(12'345), "12,3 kB");
  EXPECT_EQ(humanBytes(350'000'000), "350 MB");
  EXPECT_EQ(humanBytes(1'234'000'000), "1,2 GB");
}

}  // namespace
