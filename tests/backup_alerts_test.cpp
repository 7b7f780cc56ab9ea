/*
 * Checks how backup alerts follow from the last automatic run, the catalogue of backups and the
 * schedule, and how the run's JSON record is parsed. The helpers build runs and backups at times
 * counted back from one fixed instant, which is also passed in as the current time, so results do
 * not depend on the clock. A table covers which kinds of alert appear, and separate tests cover
 * their wording and the record.
 */
#include "backup_alerts.h"

#include <gtest/gtest.h>

#include "text.h"

namespace {

constexpr std::time_t hour = 3600;
// 2026-12-18 12:00:00 UTC.
constexpr std::time_t now = 1797595200;

// The name and the creation time come from the same instant: with hoursAgo 24 both say 2026-12-17
// at noon UTC. Without a drill argument the backup carries no drill at all, which is different
// from a skipped one.
backupFile backup(std::string_view kind, std::time_t hoursAgo, std::optional<drillOutcome> drill = std::nullopt) {
  std::string at = utcTimeText(now - hoursAgo * hour);
  backupFile b{"vemra-backup-" + at + ".tar", at, 1000, std::string(kind), false, std::nullopt};
  if (drill) b.drill = backupDrill{at, *drill, *drill == drillOutcome::passed ? "" : "conteggi diversi"};
  return b;
}

// A scheduled run that ended two hours ago.
lastAutomaticRun ran(bool ok, std::optional<drillOutcome> drill = std::nullopt) {
  // The run ends at 10:00 UTC, so a backup one hour old is later than it and can answer its alert,
  // while one three hours old cannot. The name is fixed text, not derived from that time, and the
  // message test quotes it.
  lastAutomaticRun r;
  r.at = now - 2 * hour;
  r.ok = ok;
  r.name = ok ? "vemra-backup-2026-12-18-030000.tar" : "";
  r.error = ok ? "" : "backup non riuscito: la copia del database non è riuscita.";
  if (drill) r.drill = backupDrill{"", *drill, "la tabella «items» ha 2 righe nel backup e 1 nel ripristino"};
  return r;
}

// One row of facts and the alerts expected from them. The kinds are compared as a vector, so their
// order counts too: drillFailed comes before backupOverdue.
struct alertCase {
  const char* name;
  std::optional<lastAutomaticRun> last;
  std::vector<backupFile> backups;
  bool scheduleOn;
  // A number of hours before `now`, not a point in time; the loop converts it.
  std::time_t scheduleSetHoursAgo;
  std::vector<std::string> kinds;
};

// Which alerts the facts give: a failed run or drill until a later run goes
// well, and a schedule on for 48 hours without a good automatic backup in
// that time; manual backups and backups whose drill failed don't count.
TEST(BackupAlerts, TheFactsGiveTheirAlerts) {
  // The rows at 47 and 48 hours pin the limit: exactly 48 hours without a good backup is already
  // overdue. Rows set 100 hours ago are past that limit, so there only a recent good automatic
  // backup keeps backupOverdue away. A manual backup made since clears a failed run or drill, but
  // the automatic one 24 or 25 hours old is still needed to avoid the overdue alert.
  const alertCase cases[] = {
      {"nothing yet", std::nullopt, {}, false, 0, {}},
      {"schedule just set", std::nullopt, {}, true, 1, {}},
      {"set 47 hours ago", std::nullopt, {}, true, 47, {}},
      {"set 48 hours ago, no backup", std::nullopt, {}, true, 48, {"backupOverdue"}},
      {"a good one a day ago", ran(true, drillOutcome::passed), {backup("automatic", 24, drillOutcome::passed)}, true,
       100, {}},
      {"the drill skipped is good", ran(true, drillOutcome::skipped), {backup("automatic", 24, drillOutcome::skipped)},
       true, 100, {}},
      {"the newest good one 49 hours old", ran(true, drillOutcome::passed),
       {backup("automatic", 49, drillOutcome::passed)}, true, 100, {"backupOverdue"}},
      {"a manual backup does not count", std::nullopt, {backup("manual", 1), backup("preUpdate", 2)}, true, 100,
       {"backupOverdue"}},
      {"the last run failed", ran(false), {backup("automatic", 24, drillOutcome::passed)}, true, 100,
       {"backupFailed"}},
      {"the last run failed, schedule off since", ran(false), {}, false, 100, {"backupFailed"}},
      {"the last run failed, a manual backup since", ran(false),
       {backup("manual", 1), backup("automatic", 24, drillOutcome::passed)}, true, 100, {}},
      {"its drill failed", ran(true, drillOutcome::failed), {backup("automatic", 3, drillOutcome::failed)}, true, 100,
       {"drillFailed", "backupOverdue"}},
      {"its drill failed, an older good one", ran(true, drillOutcome::failed),
       {backup("automatic", 3, drillOutcome::failed), backup("automatic", 25, drillOutcome::passed)}, true, 100,
       {"drillFailed"}},
      {"its drill failed, a manual backup since", ran(true, drillOutcome::failed),
       {backup("manual", 1), backup("automatic", 3, drillOutcome::failed), backup("automatic", 25, drillOutcome::passed)},
       true, 100, {}},
      {"its copy failed", [] {
         // The run and its drill went well and the backup is recent, so the failed copy alone must
         // raise the alert.
         lastAutomaticRun r = ran(true, drillOutcome::passed);
         r.copyFailed = "la cartella /media/disco non c'è";
         return r;
       }(), {backup("automatic", 3, drillOutcome::passed)}, true, 100, {"copyFailed"}},
      {"schedule off, nothing for a month", ran(true, drillOutcome::passed),
       {backup("automatic", 24 * 30, drillOutcome::passed)}, false, 1000, {}},
  };
  for (const alertCase& c : cases) {
    backupCatalogue catalogue;
    catalogue.backups = c.backups;
    std::vector<std::string> kinds;
    // For 48 hours the schedule's start becomes now - 172800 seconds.
    for (const backupAlert& a : backupAlerts(c.last, catalogue, c.scheduleOn, now - c.scheduleSetHoursAgo * hour, now))
      kinds.push_back(a.kind);
    EXPECT_EQ(kinds, c.kinds) << c.name;
  }
}

// What each alert says: the run's own error or the drill's reason, as one
// sentence, and what to do with the page's own button.
TEST(BackupAlerts, EachAlertSaysWhyAndWhatToDo) {
  // With the schedule off, the empty catalogue cannot add an overdue alert, so the failure stands
  // alone.
  std::vector<backupAlert> failed = backupAlerts(ran(false), {}, false, now, now);
  ASSERT_EQ(failed.size(), 1u);
  // The run's error already ends with a full stop, which must not be doubled; the drill's reason
  // below has none and gains one.
  EXPECT_EQ(failed[0].message,
            "Ultimo backup automatico: backup non riuscito: la copia del database non è riuscita. Fanne uno con "
            "«Backup ora»: se non riesce, il suo log dice perché.");
  std::vector<backupAlert> drill = backupAlerts(ran(true, drillOutcome::failed), {}, false, now, now);
  ASSERT_EQ(drill.size(), 1u);
  EXPECT_EQ(drill[0].message,
            "L'ultimo backup automatico (vemra-backup-2026-12-18-030000.tar) è stato fatto, ma la prova di "
            "ripristino non è riuscita: la tabella «items» ha 2 righe nel backup e 1 nel ripristino. Quel backup "
            "potrebbe non ripristinarsi: fanne un altro con «Backup ora».");
  std::vector<backupAlert> overdue = backupAlerts(std::nullopt, {}, true, now - 48 * hour, now);
  ASSERT_EQ(overdue.size(), 1u);
  // Only the period is checked here, so the rest of the sentence may change without breaking the
  // test.
  EXPECT_NE(overdue[0].message.find("nelle ultime 48 ore"), std::string::npos) << overdue[0].message;
}

// The record as the scheduled run writes it; anything else is no record.
TEST(BackupAlerts, TheRunsRecordIsReadAsWritten) {
  std::optional<lastAutomaticRun> r = parseAutomaticRunRecord(
      R"({"at":"2026-12-18T03:00:05Z","ok":true,"name":"n.tar","error":"","log":"…",)"
      R"("drill":{"outcome":"failed","reason":"r"}})");
  ASSERT_TRUE(r.has_value());
  // 03:00:05 is nine hours before noon plus five seconds, which holds only if the text is read as
  // UTC.
  EXPECT_EQ(r->at, now - 9 * hour + 5);
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->name, "n.tar");
  ASSERT_TRUE(r->drill.has_value());
  EXPECT_EQ(r->drill->outcome, drillOutcome::failed);
  EXPECT_EQ(r->drill->reason, "r");
  // A record without a time or a name is still accepted, and a null drill means that there was
  // none.
  std::optional<lastAutomaticRun> noDrill = parseAutomaticRunRecord(R"({"ok":false,"error":"e","drill":null})");
  ASSERT_TRUE(noDrill.has_value());
  EXPECT_FALSE(noDrill->ok);
  EXPECT_FALSE(noDrill->drill.has_value());
  // "[]" is valid JSON but not an object, so it is refused like the empty and broken texts.
  for (const char* text : {"", "[]", "not json", "{\"ok\":"}) EXPECT_FALSE(parseAutomaticRunRecord(text)) << text;
}

}  // namespace
