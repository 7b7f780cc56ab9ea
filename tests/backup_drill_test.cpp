// The restore drill's reading of what PostgreSQL says (the dump's rows by
// table, the restored counts, df), its judgement, and the record each
// backup's last drill is kept in, as the catalogue and retention see it.
#include "backup_drill.h"

#include <gtest/gtest.h>

#include "backup_archive.h"
#include "backup_catalogue.h"
#include "backups_document.h"
#include "test_support.h"

namespace {

using namespace testing_support;

// What pg_restore --data-only -f - writes for a dump of three tables: one
// empty, one whose name needs quotes, one whose rows hold an escaped
// newline and a backslash; then a sequence's setval.
const std::string dataText =
    "--\n-- PostgreSQL database dump\n--\n\nSET statement_timeout = 0;\n\n"
    "--\n-- Data for Name: empty; Type: TABLE DATA; Schema: public; Owner: vemra\n--\n\n"
    "COPY public.empty (id) FROM stdin;\n\\.\n\n\n"
    "COPY public.\"Odd \"\"name\"\"\" (id, \"select\") FROM stdin;\n1\tx\n2\ty\n3\tz\n\\.\n\n\n"
    "COPY app.notes (id, body) FROM stdin;\n1\tfirst\\nsecond\n2\tback\\\\.slash\n\\\\.\n\\.\n\n\n"
    "SELECT pg_catalog.setval('public.items_id_seq', 2, true);\n";

// Expected rows of dataText, keyed by the table exactly as its COPY line spells it, quotes
// included. app.notes has three: the newline in "first\nsecond" is escaped and so stays within one
// line, and the line holding two backslashes and a dot is a row, since only a single backslash and
// a dot ends a block. The setval after the last block adds nothing.
const std::map<std::string, uint64_t> dataCounts = {
    {"public.empty", 0}, {"public.\"Odd \"\"name\"\"\"", 3}, {"app.notes", 3}};

// Feeding one byte at a time puts a boundary inside each COPY line, row and end marker, so the
// counter has to carry an unfinished line from one feed to the next. The last size gives it the
// whole text at once.
TEST(DumpRowCounter, CountsEachCopyBlocksLinesWhateverThePiecesItIsFedIn) {
  for (size_t piece : {size_t(1), size_t(2), size_t(7), size_t(64), dataText.size()}) {
    dumpRowCounter counter;
    // substr stops at the end of the text, so the last piece may be shorter than the others.
    for (size_t at = 0; at < dataText.size(); at += piece) counter.feed(std::string_view(dataText).substr(at, piece));
    EXPECT_EQ(counter.error(), "") << piece;
    EXPECT_EQ(counter.counts(), dataCounts) << piece;
  }
}

// The counter has no call that ends the text: error() itself must tell that what was fed so far
// stops too early. In the second case the block is closed and only the last line lacks its
// newline, which still counts as cut. A repeated table is an error even with no rows in either
// block.
TEST(DumpRowCounter, ATextThatEndsInsideABlockOrHasAnUnreadableCopyLineIsAnError) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"cut inside a block", "COPY public.t (a) FROM stdin;\n1\n2\n"},
      {"cut inside a line", "COPY public.t (a) FROM stdin;\n1\n\\.\nSELECT 1"},
      {"a COPY line without its end", "COPY public.t (a) FROM somewhere;\n1\n\\.\n"},
      {"the same table twice", "COPY public.t (a) FROM stdin;\n\\.\nCOPY public.t (a) FROM stdin;\n\\.\n"},
  };
  for (const auto& [label, text] : cases) {
    // A new counter for each case, since its state carries over from feed to feed.
    dumpRowCounter counter;
    counter.feed(text);
    EXPECT_NE(counter.error(), "") << label;
  }
}

TEST(RestoredCounts, ReadsPsqlsNulSeparatedAnswer) {
  using counts = std::map<std::string, uint64_t>;
  // The lengths are given because the bytes hold NULs, at which a plain C string would end: 10 for
  // "app.notes" and its NUL, 2 for "3", 13 for the quoted name and 3 for "12" make 28. The literal
  // is split before the digits, or "\03" would be read as one octal escape.
  const std::vector<std::tuple<const char*, std::string, std::optional<counts>>> cases = {
      {"two tables", std::string("app.notes\0" "3\0public.\"a\tb\"\0" "12\0", 28), counts{{"app.notes", 3}, {"public.\"a\tb\"", 12}}},
      {"no table", "", counts{}},
      {"a count missing", std::string("app.notes\0", 10), std::nullopt},
      {"not a number", std::string("app.notes\0many\0", 15), std::nullopt},
  };
  // An empty answer must give an empty map, which is not equal to nullopt: a database without
  // tables is a valid answer, a malformed one is not.
  for (const auto& [label, answer, expected] : cases) EXPECT_EQ(parseRestoredCounts(answer), expected) << label;
}

// The arguments are not interchangeable: the dump's counts come first, the restored ones second. A
// table only the restored side has is ignored, while one only the dump has is reported.
TEST(CompareRowCounts, NamesWhatDiffersAndIgnoresTablesTheDumpHasNoDataFor) {
  EXPECT_EQ(compareRowCounts(dataCounts, dataCounts), "");
  std::map<std::string, uint64_t> more = dataCounts;
  more["public.extra"] = 5;
  EXPECT_EQ(compareRowCounts(dataCounts, more), "");

  std::map<std::string, uint64_t> fewer = dataCounts;
  fewer["app.notes"] = 2;
  // This table has no rows in the dump, yet its absence must still be reported: a missing table is
  // not the same as a count of 0.
  fewer.erase("public.empty");
  EXPECT_EQ(compareRowCounts(dataCounts, fewer),
            "il database ripristinato non è uguale al dump: app.notes ha 2 righe invece di 3; public.empty manca");
}

TEST(DrillSpace, ReadsDfAndSkipsWhenTheCopyWouldNotFit) {
  // df counts in blocks of 1024 bytes, so 600 available become 614400 bytes. In the second answer
  // both the file system's name and the mount point hold a space, so the column cannot be found by
  // counting words from the left.
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> answers = {
      {"Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/sda1 1000 400 600 40% /var/lib/postgresql/data\n",
       600 * 1024},
      {"Filesystem 1024-blocks Used Available Capacity Mounted on\nmy disk 1000 400 7 99% /data dir\n", 7 * 1024},
      {"Filesystem 1024-blocks Used Available Capacity Mounted on\n", std::nullopt},
      {"df: /nowhere: No such file or directory\n", std::nullopt},
  };
  for (const auto& [answer, expected] : answers) EXPECT_EQ(parseDfAvailable(answer), expected) << answer;

  // The limit is inclusive: exactly the database's size plus the headroom is enough.
  EXPECT_EQ(judgeDrillSpace(1'000'000'000, 1'000'000'000 + drillHeadroomBytes), "");
  EXPECT_EQ(judgeDrillSpace(1'000'000'000, 900'000'000),
            "nello spazio di Docker non c'è posto per una copia di prova del database: servono circa 1,3 GB, liberi "
            "900 MB");
}

// PostgreSQL cuts identifiers to 63 bytes, so a database name that already fills them has to be
// shortened to make room for the marker and the part that changes. Were the end cut off instead,
// two drills could get the same name.
TEST(DrillDatabaseName, IsOursAndNewEachTimeWithinPostgresLimit) {
  std::string longName(63, 'n');
  std::string a = drillDatabaseName(longName), b = drillDatabaseName(longName);
  EXPECT_NE(a, b);
  EXPECT_LE(a.size(), 63u);
  EXPECT_NE(a.find("_vemra_drill_"), std::string::npos) << a;
  EXPECT_EQ(drillDatabaseName("vemra").rfind("vemra_vemra_drill_", 0), 0u);
}

// A backups folder with three automatic backups, one a day.
class DrillRecord : public ::testing::Test {
 protected:
  // The contents are no real archive; these tests need only files with backup names, because a
  // drill's entry lasts as long as its backup's file.
  void SetUp() override {
    for (const char* name : {"vemra-backup-2026-12-14-030000.tar", "vemra-backup-2026-12-15-030000.tar",
                             "vemra-backup-2026-12-16-030000.tar"})
      writeFile(folder.path() + "/" + name, "a backup");
  }
  tempDir folder;
};

TEST_F(DrillRecord, KeepsEachBackupsLastDrillPrivatelyAndForgetsBackupsThatWent) {
  backupDrill passed{"2026-12-15T03:01:00Z", drillOutcome::passed, ""};
  backupDrill failed{"2026-12-16T03:01:00Z", drillOutcome::failed, "il dump non si ripristina"};
  backupDrill skipped{"2026-12-14T03:01:00Z", drillOutcome::skipped, "non c'è posto"};
  ASSERT_EQ(recordDrill(folder.path(), "vemra-backup-2026-12-14-030000.tar", skipped), "");
  ASSERT_EQ(recordDrill(folder.path(), "vemra-backup-2026-12-15-030000.tar", passed), "");
  ASSERT_EQ(recordDrill(folder.path(), "vemra-backup-2026-12-16-030000.tar", failed), "");
  std::map<std::string, backupDrill> expected = {{"vemra-backup-2026-12-14-030000.tar", skipped},
                                                 {"vemra-backup-2026-12-15-030000.tar", passed},
                                                 {"vemra-backup-2026-12-16-030000.tar", failed}};
  // Comparing the whole map shows that each recordDrill kept the entries written before it.
  EXPECT_EQ(readDrillRecords(folder.path()), expected);
  EXPECT_EQ(fileMode(folder.path() + "/" + std::string(drillRecordName)), 0600);

  // The file is removed directly, without telling the record; the next recordDrill, though for
  // another backup, must leave its entry out. That same call replaces the failed drill with the
  // passed one.
  ASSERT_EQ(unlink((folder.path() + "/vemra-backup-2026-12-14-030000.tar").c_str()), 0);
  ASSERT_EQ(recordDrill(folder.path(), "vemra-backup-2026-12-16-030000.tar", passed), "");
  expected.erase("vemra-backup-2026-12-14-030000.tar");
  expected["vemra-backup-2026-12-16-030000.tar"] = passed;
  EXPECT_EQ(readDrillRecords(folder.path()), expected);
}

TEST_F(DrillRecord, AnUnreadableRecordHoldsNoDrill) {
  // The text lacks its last closing brace, so it is not valid JSON; reading it must give an empty
  // map and not throw.
  writeFile(folder.path() + "/" + std::string(drillRecordName), "{\"drills\":{\"x\":{\"at\":1}}", 0600);
  EXPECT_TRUE(readDrillRecords(folder.path()).empty());
}

// Each backup's drill in the list: "verified" once one passed, or why it
// failed or was skipped.
TEST(BackupsDocumentDrills, SaysEachBackupsLastDrill) {
  backupCatalogue catalogue;
  catalogue.folder = "/b";
  catalogue.backups = {
      {"c.tar", "2026-12-16T03:00:00Z", 1, "automatic", false, backupDrill{"2026-12-16T03:01:00Z", drillOutcome::failed, "rotto"}},
      {"b.tar", "2026-12-15T03:00:00Z", 1, "automatic", false, backupDrill{"2026-12-15T03:01:00Z", drillOutcome::skipped, "pieno"}},
      {"a.tar", "2026-12-14T03:00:00Z", 1, "automatic", false, backupDrill{"2026-12-14T03:01:00Z", drillOutcome::passed, ""}},
  };
  nlohmann::json doc = nlohmann::json::parse(backupsDocument(catalogue));
  // In the catalogue's order: verified, drillError, drillSkipped. Without a passed drill
  // "verified" is null, while the other two are empty strings when they don't apply. Its value is
  // the time of the drill, 03:01, not that of the backup, 03:00.
  const std::vector<std::tuple<nlohmann::json, std::string, std::string>> expected = {
      {nullptr, "rotto", ""}, {nullptr, "", "pieno"}, {"2026-12-14T03:01:00Z", "", ""}};
  // Stops the test here on a mismatch, as the loop indexes both lists by the same i.
  ASSERT_EQ(doc["backups"].size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(doc["backups"][i]["verified"], std::get<0>(expected[i])) << i;
    EXPECT_EQ(doc["backups"][i]["drillError"], std::get<1>(expected[i])) << i;
    EXPECT_EQ(doc["backups"][i]["drillSkipped"], std::get<2>(expected[i])) << i;
  }
}

// Through the folder as the headless backup prunes it: of automatic backups
// that one daily backup would have pruned, the newest verified one stays,
// and the catalogue lists each with its drill.
TEST(DrillRetention, PruningKeepsTheNewestVerifiedAutomaticBackup) {
  tempDir folder;
  for (const char* at : {"2026-12-14T03:00:00Z", "2026-12-15T03:00:00Z", "2026-12-16T03:00:00Z"}) {
    backupDescription description;
    description.createdAt = *backupTakenAt(at);
    description.installerVersion = "test";
    description.kind = std::string(automaticBackupKind);
    // The catalogue is read again for each backup, so that newBackupName sees those already
    // written.
    std::string name = newBackupName(description.createdAt, readBackupCatalogue(folder.path()));
    ASSERT_TRUE(writeBackup(folder.path(), name, description, {}).ok());
  }
  backupCatalogue catalogue = readBackupCatalogue(folder.path());
  ASSERT_EQ(catalogue.backups.size(), 3u);
  const std::string newest = catalogue.backups[0].name, middle = catalogue.backups[1].name,
                    oldest = catalogue.backups[2].name;
  // The newest backup failed its drill, the middle one passed and the oldest has none, so the
  // newest verified backup is not the newest of all.
  ASSERT_EQ(recordDrill(folder.path(), middle, {"2026-12-15T03:01:00Z", drillOutcome::passed, ""}), "");
  ASSERT_EQ(recordDrill(folder.path(), newest, {"2026-12-16T03:01:00Z", drillOutcome::failed, "rotto"}), "");

  // Read again because the first catalogue was taken before the drills were recorded.
  catalogue = readBackupCatalogue(folder.path());
  ASSERT_EQ(catalogue.backups.size(), 3u) << "the record is no backup";
  ASSERT_TRUE(catalogue.backups[1].drill);
  EXPECT_EQ(catalogue.backups[1].drill->outcome, drillOutcome::passed);
  EXPECT_FALSE(catalogue.backups[2].drill);
  retentionPolicy oneDay{1, 0, 0};
  // The newest stays as the one daily backup, although its drill failed; the middle one stays as
  // the newest verified; only the oldest is left to remove.
  EXPECT_EQ(backupsToRemove(catalogue, oneDay), std::vector<std::string>{oldest});
  // Without the drill's record the middle one would go too.
  catalogue.backups[1].drill.reset();
  // The drill was cleared in this catalogue alone, not in the folder's record, so backupsToRemove
  // judges by the catalogue it is handed. The comparison also fixes the order, newest first.
  EXPECT_EQ(backupsToRemove(catalogue, oneDay), (std::vector<std::string>{middle, oldest}));
}

}  // namespace
