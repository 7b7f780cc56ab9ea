// The schedule's settings: decoding with an error for each bad field, the
// passphrase's rule, and the file in the configuration folder.
#include "backup_schedule.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using testing_support::tempDir;

// Pins how schedule settings are read, checked and stored. JSON text goes through decodeSchedule,
// which lays it over a base schedule and returns the result together with a list of field errors.
// The passphrase has a check of its own, passphraseError, so a one-character passphrase in the
// body raises no error here. The last tests send a schedule through saveSchedule and loadSchedule
// in a temporary folder, where a refused file gives the defaults plus its errors.
TEST(BackupSchedule, DecodesAWholeSchedule) {
  decodedSchedule d = decodeSchedule(
      R"({"enabled":true,"time":"23:59","keep":{"daily":14,"weekly":0,"monthly":12},"copyTo":"/media/disco esterno/vemra","encrypted":true,"passphrase":"x"})");
  ASSERT_TRUE(d.errors.empty()) << d.errors[0].field;
  EXPECT_EQ(d.schedule, (backupSchedule{true, {23, 59}, {14, 0, 12}, "/media/disco esterno/vemra", true}));
}

// A missing member keeps the base's value: a request changes only what it
// names, and a file from an older installer takes the defaults.
TEST(BackupSchedule, KeepsTheBaseForMissingMembers) {
  // Each value differs from the default, so a decoder that fell back to the defaults instead of
  // this base would fail the comparison.
  backupSchedule base{true, {4, 30}, {1, 2, 3}, "/mnt/nas", true};
  EXPECT_EQ(decodeSchedule("{}", base).schedule, base);
  backupSchedule changed = base;
  changed.time = {5, 0};
  changed.keep.weekly = 9;
  // The merge reaches inside keep: only weekly is named, so {1, 2, 3} becomes {1, 9, 3}, with
  // daily and monthly still from the base.
  EXPECT_EQ(decodeSchedule(R"({"time":"05:00","keep":{"weekly":9}})", base).schedule, changed);

  // With no base argument, the missing members take the built-in defaults.
  backupSchedule defaults = decodeSchedule("{}").schedule;
  EXPECT_FALSE(defaults.enabled);
  EXPECT_EQ(timeText(defaults.time), "03:00");
  EXPECT_EQ(defaults.keep, (retentionPolicy{7, 4, 6}));
  EXPECT_EQ(defaults.copyTo, "");
  EXPECT_FALSE(defaults.encrypted);
}

TEST(BackupSchedule, NamesEachBadField) {
  // One refused body, with the field names expected in the order they are reported. An empty field
  // name means the body as a whole could not be read as an object.
  struct badCase {
    std::string body;
    std::vector<std::string> fields;
    std::string suggestion;  // for the first field
  };
  // A suggestion is expected where the intent is readable, such as "3h" giving "03:00" or a folder
  // with stray outer spaces. Values out of range, such as "24:00", get none. Three zero counts are
  // each valid alone, so that error names keep itself rather than one count. The long copyTo is
  // 4097 bytes, the slash plus 4096 letters.
  const std::vector<badCase> cases = {
      {R"({"enabled":"true"})", {"enabled"}, ""},
      {R"({"enabled":1})", {"enabled"}, ""},
      {R"({"encrypted":null})", {"encrypted"}, ""},
      {R"({"time":"3:00"})", {"time"}, "03:00"},
      {R"({"time":"03.30"})", {"time"}, "03:30"},
      {R"({"time":"3h"})", {"time"}, "03:00"},
      {R"({"time":" 03:00"})", {"time"}, "03:00"},
      {R"({"time":"24:00"})", {"time"}, ""},
      {R"({"time":"12:60"})", {"time"}, ""},
      {R"({"time":"12:5"})", {"time"}, ""},
      {R"({"time":"03:00:00"})", {"time"}, ""},
      {R"({"time":"+3:00"})", {"time"}, ""},
      {R"({"time":300})", {"time"}, ""},
      {R"({"keep":7})", {"keep"}, ""},
      {R"({"keep":{"daily":-1}})", {"keep.daily"}, ""},
      {R"({"keep":{"weekly":1.5}})", {"keep.weekly"}, ""},
      {R"({"keep":{"monthly":"6"}})", {"keep.monthly"}, ""},
      {R"({"keep":{"monthly":1000}})", {"keep.monthly"}, ""},
      {R"({"keep":{"daily":0,"weekly":0,"monthly":0}})", {"keep"}, ""},
      {R"({"copyTo":"backup"})", {"copyTo"}, ""},
      {R"({"copyTo":"~/backup"})", {"copyTo"}, ""},
      {R"({"copyTo":" /mnt/nas"})", {"copyTo"}, "/mnt/nas"},
      {R"({"copyTo":"/mnt/nas\n"})", {"copyTo"}, "/mnt/nas"},
      {R"({"copyTo":"/mnt/\u0001nas"})", {"copyTo"}, ""},
      {R"({"copyTo":false})", {"copyTo"}, ""},
      {"{\"copyTo\":\"/" + std::string(4096, 'a') + "\"}", {"copyTo"}, ""},
      // Every bad field at once, in the page's order.
      {R"({"encrypted":"no","copyTo":"x","keep":{"monthly":-2,"daily":-1},"time":"x","enabled":null})",
       {"enabled", "time", "keep.daily", "keep.monthly", "copyTo", "encrypted"},
       ""},
      {"", {""}, ""},
      {"[]", {""}, ""},
      {R"({"enabled":true)", {""}, ""},
  };
  for (const badCase& c : cases) {
    decodedSchedule d = decodeSchedule(c.body);
    std::vector<std::string> fields;
    for (const fieldError& e : d.errors) {
      fields.push_back(e.field);
      EXPECT_FALSE(e.message.empty()) << c.body;
    }
    EXPECT_EQ(fields, c.fields) << c.body;
    // The field comparison above does not stop the test, so an unexpectedly accepted body still
    // gets here with no first error to look at.
    if (!d.errors.empty()) {
      EXPECT_EQ(d.errors[0].suggestion, c.suggestion) << c.body;
    }
  }
  // A suggestion is itself accepted.
  EXPECT_TRUE(decodeSchedule(R"({"time":"03:30"})").errors.empty());
}

// The accepted side of the limits: 999 passes where 1000 is refused, and two zero counts pass as
// long as the third is not zero. An empty copyTo is valid, and so is the root folder alone.
TEST(BackupSchedule, AcceptsTheEdges) {
  for (std::string body : {R"({"time":"00:00"})", R"({"time":"23:59"})", R"({"keep":{"daily":0,"weekly":0,"monthly":1}})",
                           R"({"keep":{"daily":999,"weekly":999,"monthly":999}})", R"({"copyTo":""})",
                           R"({"copyTo":"/"})", R"({"copyTo":"/Volumes/Disco & <Copia> \"1\""})"})
    EXPECT_TRUE(decodeSchedule(body).errors.empty()) << body;
}

TEST(BackupSchedule, ChecksAPassphrase) {
  // The minimum is 8 characters, not bytes: seven accented letters take 14 bytes and are still
  // refused. The space after \xff also ends the hex escape, which would otherwise swallow the
  // letters "ba" as further digits.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"1234567", false},
      {"12345678", true},
      {"àèìòùçé", false},           // 7 characters in 14 bytes
      {"àèìòùçéß", true},           // 8 characters
      {"cavallo\xff batteria", false},  // not UTF-8
      {std::string(1024, 'a'), true},
      {std::string(1025, 'a'), false},
  };
  for (const auto& [passphrase, usable] : cases) {
    // The result is always a fieldError; an empty message is what marks the passphrase as usable.
    fieldError e = passphraseError(passphrase);
    EXPECT_EQ(e.message.empty(), usable) << "'" << passphrase << "'";
    if (!usable) {
      EXPECT_EQ(e.field, "passphrase");
    }
  }
}

TEST(BackupSchedule, KeepsItsFileInTheConfigurationFolder) {
  tempDir dir;
  // A folder without the file is told apart by found being false, and still yields a usable
  // default schedule.
  loadedSchedule none = loadSchedule(dir.path());
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.schedule, backupSchedule{});

  // The quotes, ampersand and angle brackets in the folder name must survive being written as JSON
  // and read back.
  backupSchedule s{true, {2, 5}, {10, 5, 12}, "/Volumes/Disco & <Copia> \"1\"", true};
  // An empty string means success; otherwise the text returned is the error.
  ASSERT_EQ(saveSchedule(dir.path(), s), "");
  std::string path = dir.path() + "/backup-schedule.json";
  struct stat sb;
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // The match includes the space after the colon, so it pins the file's layout as well as the zero
  // padding of {2, 5}.
  EXPECT_NE(testing_support::readFile(path).find("\"time\": \"02:05\""), std::string::npos);
  loadedSchedule loaded = loadSchedule(dir.path());
  EXPECT_TRUE(loaded.found);
  EXPECT_TRUE(loaded.errors.empty());
  EXPECT_EQ(loaded.schedule, s);

  // A file that is not a schedule: the defaults, and why.
  testing_support::writeFile(path, R"({"time":"25:00"})");
  loaded = loadSchedule(dir.path());
  EXPECT_TRUE(loaded.found);
  ASSERT_EQ(loaded.errors.size(), 1u);
  EXPECT_EQ(loaded.errors[0].field, "time");
  // The defaults come back, not the schedule saved earlier in this test.
  EXPECT_EQ(loaded.schedule, backupSchedule{});
}

TEST(BackupSchedule, SaysWhyItCannotBeWritten) {
  tempDir dir;
  // The parent folder does not exist, so the write has to fail, and the error must name the file.
  std::string missing = dir.path() + "/non-esiste";
  std::string error = saveSchedule(missing, backupSchedule{});
  EXPECT_NE(error.find("backup-schedule.json"), std::string::npos) << error;
}

}  // namespace
