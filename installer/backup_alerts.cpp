/*
 * Turns the record of the last scheduled backup run, the catalogue of backups and the schedule's
 * state into the Italian alerts shown to the user. The `workDir` overload of backupAlerts gathers
 * these facts from files and hands them to the other overload, which decides from its arguments
 * alone and takes the current time as one of them. The record's parser accepts damaged text
 * without throwing, so a bad record costs alerts, not the caller.
 */
#include "backup_alerts.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "backup_copy.h"
#include "backup_schedule.h"
#include "files.h"
#include "headless_backup.h"
#include "json_member.h"

namespace {

// Compares against drillOutcomeName, so reading follows the spelling used for writing. An outcome
// absent from this list reads as unknown.
std::optional<drillOutcome> drillOutcomeNamed(const std::string& name) {
  for (drillOutcome o : {drillOutcome::passed, drillOutcome::failed, drillOutcome::skipped})
    if (drillOutcomeName(o) == name) return o;
  return std::nullopt;
}

// When the newest automatic backup that is good was taken: one whose last
// drill did not fail.
std::optional<std::time_t> newestGoodAutomatic(const backupCatalogue& catalogue) {
  std::optional<std::time_t> newest;
  for (const backupFile& b : catalogue.backups) {
    // A backup with no drill, or a skipped one, still counts as good; manual and pre-update
    // backups do not, however recent.
    if (b.kind != automaticBackupKind || (b.drill && b.drill->outcome == drillOutcome::failed)) continue;
    std::optional<std::time_t> at = backupTakenAt(b.createdAt);
    if (at && (!newest || *at > *newest)) newest = at;
  }
  return newest;
}

// `text` ended by one full stop.
std::string sentence(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\n')) text.pop_back();
  return text + ".";
}

// Whether a backup of any kind was taken after `t`.
bool backupSince(const backupCatalogue& catalogue, std::time_t t) {
  // The comparison is strict: a backup dated in the same second as `t` does not count as later.
  for (const backupFile& b : catalogue.backups)
    if (std::optional<std::time_t> at = backupTakenAt(b.createdAt); at && *at > t) return true;
  return false;
}

std::string hoursText() { return std::to_string(backupOverdueAfter.count()) + " ore"; }

}  // namespace

std::optional<lastAutomaticRun> parseAutomaticRunRecord(const std::string& text) {
  // With exceptions off, malformed or empty text gives a discarded value, which is not an object
  // and so ends as nullopt.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  lastAutomaticRun run;
  auto ok = doc.find("ok");
  // The type is checked before get<bool>, which throws on another type; a missing or non-boolean
  // "ok" reads as a failed run.
  run.ok = ok != doc.end() && ok->is_boolean() && ok->get<bool>();
  // An unreadable time becomes 0, so a backup with any date after 1970 then answers the run's
  // alert.
  run.at = backupTakenAt(stringMember(doc, "at")).value_or(0);
  run.name = stringMember(doc, "name");
  run.error = stringMember(doc, "error");
  if (auto drill = doc.find("drill"); drill != doc.end() && drill->is_object()) {
    // An unknown outcome leaves `drill` unset, and the run is judged as if it had none.
    if (std::optional<drillOutcome> o = drillOutcomeNamed(stringMember(*drill, "outcome")))
      run.drill = backupDrill{"", *o, stringMember(*drill, "reason")};
  }
  return run;
}

std::vector<backupAlert> backupAlerts(const std::optional<lastAutomaticRun>& last, const backupCatalogue& catalogue,
                                      bool scheduleOn, std::time_t scheduleSetAt, std::time_t now) {
  std::vector<backupAlert> alerts;
  // A backup taken after the run, whichever its kind, answers its alert.
  bool answered = last && backupSince(catalogue, last->at);
  if (last && !last->ok && !answered)
    alerts.push_back({"backupFailed", "Ultimo backup automatico: " + sentence(last->error) +
                                          " Fanne uno con «Backup ora»: se non riesce, il suo log dice perché."});
  else if (last && last->ok && last->drill && last->drill->outcome == drillOutcome::failed && !answered)
    alerts.push_back({"drillFailed", "L'ultimo backup automatico (" + last->name +
                                         ") è stato fatto, ma la prova di ripristino non è riuscita: " +
                                         sentence(last->drill->reason) +
                                         " Quel backup potrebbe non ripristinarsi: fanne un altro con «Backup ora»."});
  // The local backup is good: the copy alone failed, until the next run's.
  if (last && last->ok && !last->copyFailed.empty())
    alerts.push_back({"copyFailed", "L'ultimo backup automatico (" + last->name +
                                        ") è su questo computer, ma la seconda copia non è riuscita: " +
                                        sentence(last->copyFailed)});
  const std::time_t overdue = std::chrono::duration_cast<std::chrono::seconds>(backupOverdueAfter).count();
  // 48 hours are 172800 seconds. A schedule changed 47 hours ago (169200) raises nothing yet, even
  // with no backup at all.
  if (scheduleOn && now - scheduleSetAt >= overdue) {
    std::optional<std::time_t> good = newestGoodAutomatic(catalogue);
    if (!good || now - *good >= overdue)
      alerts.push_back({"backupOverdue", "I backup automatici sono attivi, ma nelle ultime " + hoursText() +
                                             " non ne è riuscito nessuno: forse il computer era spento all'ora "
                                             "stabilita, o i backup non riescono. Scegli un'ora in cui il computer "
                                             "è acceso; intanto «Backup ora» ne fa uno subito."});
  }
  return alerts;
}

std::vector<backupAlert> backupAlerts(const std::string& workDir, std::time_t now) {
  std::optional<lastAutomaticRun> last =
      parseAutomaticRunRecord(readSmallFile(joinPath(workDir, std::string(automaticBackupRecordName))));
  if (last && last->ok) {
    // Copy records are keyed by backup name; without one for this run, `copyFailed` stays empty
    // and no alert follows.
    std::map<std::string, backupCopy> copies = readCopyRecords(backupsFolder(workDir));
    if (auto copy = copies.find(last->name); copy != copies.end() && !copy->second.outcome.ok())
      last->copyFailed = copy->second.outcome.reason;
  }
  loadedSchedule schedule = loadSchedule(workDir);
  // The schedule's last change starts its count: its file's time.
  struct stat sb {};
  // If the schedule file cannot be examined, its age counts as zero, which keeps the overdue alert
  // quiet.
  std::time_t setAt = now;
  if (stat(joinPath(workDir, std::string(backupScheduleFileName)).c_str(), &sb) == 0) setAt = sb.st_mtime;
  return backupAlerts(last, readBackupCatalogue(backupsFolder(workDir)), schedule.schedule.enabled, setAt, now);
}
