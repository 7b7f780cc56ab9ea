// Which automatic backups retention keeps, as tables: one backup a day for a
// year, gaps, a month without backups, manual and pre-update backups mixed
// in, the newest verified backup, periods of local time and ISO weeks.
#include "backup_retention.h"

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace {

// The periods are local time's: every case runs in Rome's time zone (UTC+1
// in winter), where a day's first hour is still the previous day in UTC.
class BackupRetention : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved = tz;
    hadTZ = std::getenv("TZ") != nullptr;
    setenv("TZ", "Europe/Rome", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTZ)
      setenv("TZ", saved.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string saved;
  bool hadTZ = false;
};

// "2026-12-10 03:00" in local time.
std::time_t localTime(const std::string& text) {
  std::tm t{};
  EXPECT_TRUE(strptime(text.c_str(), "%Y-%m-%d %H:%M", &t)) << text;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

std::string localText(std::time_t at) {
  std::tm t{};
  localtime_r(&at, &t);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &t);
  return text;
}

struct backupRow {
  std::string at;  // local time
  char kind = 'A';  // 'A'utomatic, 'M'anual, 'P're-update
  bool verified = false;
};

// One automatic backup a day at 03:00, from `first` to `last` (dates).
std::vector<backupRow> daily(const std::string& first, const std::string& last) {
  std::vector<backupRow> rows;
  for (std::time_t day = localTime(first + " 03:00"); day <= localTime(last + " 03:00");) {
    rows.push_back({localText(day), 'A', false});
    std::tm t{};
    localtime_r(&day, &t);
    t.tm_mday += 1;
    t.tm_isdst = -1;
    day = std::mktime(&t);
  }
  return rows;
}

std::vector<backupRow> operator+(std::vector<backupRow> a, const std::vector<backupRow>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct retentionCase {
  std::string name;
  retentionPolicy policy;
  std::vector<backupRow> backups;
  std::map<std::string, retentionReason> kept;  // local time -> reason; every other backup is pruned
};

using R = retentionReason;

std::string reasonName(retentionReason r) {
  switch (r) {
    case R::pruned: return "pruned";
    case R::notAutomatic: return "notAutomatic";
    case R::daily: return "daily";
    case R::weekly: return "weekly";
    case R::monthly: return "monthly";
    case R::oldest: return "oldest";
    case R::newestVerified: return "newestVerified";
  }
  return "?";
}

TEST_F(BackupRetention, KeepsWhatBorgsPruneKeeps) {
  std::vector<backupRow> verifiedOnThe4th = daily("2026-12-01", "2026-12-10");
  verifiedOnThe4th[1].verified = true;  // 2 December
  verifiedOnThe4th[3].verified = true;  // 4 December

  const std::vector<retentionCase> cases = {
      // A rule does not count a backup an earlier rule kept: the weekly
      // rule passes over the last two weeks (their newest backups are daily
      // ones) and keeps four older weeks; the monthly one passes over
      // December and keeps 30 November, which no weekly slot took.
      {"one a day for a year",
       {7, 4, 6},
       daily("2026-01-01", "2026-12-31"),
       {{"2026-12-31 03:00", R::daily},   {"2026-12-30 03:00", R::daily},   {"2026-12-29 03:00", R::daily},
        {"2026-12-28 03:00", R::daily},   {"2026-12-27 03:00", R::daily},   {"2026-12-26 03:00", R::daily},
        {"2026-12-25 03:00", R::daily},   {"2026-12-20 03:00", R::weekly},  {"2026-12-13 03:00", R::weekly},
        {"2026-12-06 03:00", R::weekly},  {"2026-11-29 03:00", R::weekly},  {"2026-11-30 03:00", R::monthly},
        {"2026-10-31 03:00", R::monthly}, {"2026-09-30 03:00", R::monthly}, {"2026-08-31 03:00", R::monthly},
        {"2026-07-31 03:00", R::monthly}, {"2026-06-30 03:00", R::monthly}}},
      // Days without backups are not counted: the seven days kept reach
      // back to September. Of two backups on one day the later one counts.
      {"gaps",
       {7, 4, 6},
       {{"2026-12-31 03:00"},
        {"2026-12-30 03:00"},
        {"2026-12-28 03:00"},
        {"2026-12-20 03:00"},
        {"2026-12-10 15:00"},
        {"2026-12-10 03:00"},
        {"2026-11-02 03:00"},
        {"2026-09-15 03:00"}},
       {{"2026-12-31 03:00", R::daily},
        {"2026-12-30 03:00", R::daily},
        {"2026-12-28 03:00", R::daily},
        {"2026-12-20 03:00", R::daily},
        {"2026-12-10 15:00", R::daily},
        {"2026-11-02 03:00", R::daily},
        {"2026-09-15 03:00", R::daily}}},
      // October has no backup, so three months with backups reach back to
      // August; each month keeps only its newest.
      {"a month without backups",
       {1, 0, 3},
       {{"2026-12-20 03:00"},
        {"2026-12-05 03:00"},
        {"2026-11-25 03:00"},
        {"2026-11-03 03:00"},
        {"2026-09-28 03:00"},
        {"2026-09-01 03:00"},
        {"2026-08-30 03:00"},
        {"2026-07-30 03:00"}},
       {{"2026-12-20 03:00", R::daily},
        {"2026-11-25 03:00", R::monthly},
        {"2026-09-28 03:00", R::monthly},
        {"2026-08-30 03:00", R::monthly}}},
      // Manual and pre-update backups are kept and take no day's place,
      // even the newest of all and one on a day of its own.
      {"manual and pre-update backups mixed in",
       {3, 0, 0},
       daily("2026-12-01", "2026-12-10") +
           std::vector<backupRow>{{"2026-12-10 23:00", 'M'}, {"2026-12-05 12:00", 'M'}, {"2026-11-01 09:00", 'P'}},
       {{"2026-12-10 03:00", R::daily},
        {"2026-12-09 03:00", R::daily},
        {"2026-12-08 03:00", R::daily},
        {"2026-12-10 23:00", R::notAutomatic},
        {"2026-12-05 12:00", R::notAutomatic},
        {"2026-11-01 09:00", R::notAutomatic}}},
      {"the newest verified backup outside the rules",
       {3, 0, 0},
       verifiedOnThe4th,
       {{"2026-12-10 03:00", R::daily},
        {"2026-12-09 03:00", R::daily},
        {"2026-12-08 03:00", R::daily},
        {"2026-12-04 03:00", R::newestVerified}}},
      {"the newest verified backup already kept",
       {3, 0, 0},
       daily("2026-12-01", "2026-12-02") + std::vector<backupRow>{{"2026-12-03 03:00", 'A', true}},
       {{"2026-12-03 03:00", R::daily}, {"2026-12-02 03:00", R::daily}, {"2026-12-01 03:00", R::daily}}},
      // 00:30 in Rome is 23:30 UTC of the day before: by local days the
      // 12:00 backup is the newest of 9 December.
      {"days of local time",
       {2, 0, 0},
       {{"2026-12-10 23:30"}, {"2026-12-10 00:30"}, {"2026-12-09 12:00"}},
       {{"2026-12-10 23:30", R::daily}, {"2026-12-09 12:00", R::daily}}},
      // ISO weeks: Thursday 31 December 2026 and Friday 1 January 2027 are
      // both in week 53 of 2026; Monday 4 January starts week 1 of 2027.
      {"ISO weeks across the new year",
       {0, 2, 0},
       {{"2027-01-04 03:00"}, {"2027-01-01 03:00"}, {"2026-12-31 03:00"}},
       {{"2027-01-04 03:00", R::weekly}, {"2027-01-01 03:00", R::weekly}}},
      // A rule with room left keeps the oldest backup too, so the first
      // backups are not removed before the rules are filled.
      {"the oldest kept while a rule has room",
       {7, 0, 0},
       {{"2026-12-03 10:00"}, {"2026-12-03 08:00"}, {"2026-12-02 18:00"}, {"2026-12-02 09:00"}},
       {{"2026-12-03 10:00", R::daily}, {"2026-12-02 18:00", R::daily}, {"2026-12-02 09:00", R::oldest}}},
      {"every rule off",
       {0, 0, 0},
       {{"2026-12-03 10:00"}, {"2026-12-02 10:00", 'M'}, {"2026-12-01 10:00"}},
       {{"2026-12-02 10:00", R::notAutomatic}}},
      {"no backups", {7, 4, 6}, {}, {}},
  };

  for (const retentionCase& c : cases) {
    std::vector<retainedBackup> backups;
    for (const backupRow& row : c.backups) backups.push_back({localTime(row.at), row.kind == 'A', row.verified});
    std::vector<retentionReason> reasons = retainedBackups(backups, c.policy);
    ASSERT_EQ(reasons.size(), backups.size()) << c.name;
    for (size_t i = 0; i < backups.size(); ++i) {
      auto expected = c.kept.find(c.backups[i].at);
      retentionReason want = expected == c.kept.end() ? R::pruned : expected->second;
      EXPECT_EQ(reasonName(reasons[i]), reasonName(want)) << c.name << ": " << c.backups[i].at;
    }
  }
}

// The order of the list does not matter; two backups in the same second
// count in the order given.
TEST_F(BackupRetention, DoesNotDependOnTheListsOrder) {
  std::vector<retainedBackup> oldestFirst;
  for (const backupRow& row : daily("2026-10-01", "2026-12-31")) oldestFirst.push_back({localTime(row.at), true, false});
  std::vector<retainedBackup> newestFirst(oldestFirst.rbegin(), oldestFirst.rend());
  std::vector<retentionReason> a = retainedBackups(oldestFirst, {});
  std::vector<retentionReason> b = retainedBackups(newestFirst, {});
  EXPECT_EQ(std::vector<retentionReason>(a.rbegin(), a.rend()), b);

  std::time_t now = localTime("2026-12-10 03:00");
  std::vector<retentionReason> sameSecond = retainedBackups({{now, true, false}, {now, true, false}}, {2, 0, 0});
  EXPECT_EQ(sameSecond, (std::vector<retentionReason>{R::daily, R::oldest}));
}

}  // namespace
