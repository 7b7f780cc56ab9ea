#include "headless_backup.h"

#include <algorithm>
#include <ctime>
#include <optional>

#include <nlohmann/json.hpp>

#include "backup.h"
#include "backup_catalogue.h"
#include "backup_copy.h"
#include "backup_drill.h"
#include "backup_schedule.h"
#include "docker.h"
#include "existing_install.h"
#include "files.h"
#include "folder_lock.h"
#include "run_action.h"
#include "state.h"
#include "text.h"

namespace {

// Removes the automatic backups the schedule's policy no longer keeps (and
// pre-update ones beyond their count), saying so in the log.
void prune(state& st, const std::string& workDir, const retentionPolicy& keep) {
  std::string folder = backupsFolder(workDir);
  for (const std::string& old : backupsToRemove(readBackupCatalogue(folder), keep)) {
    if (std::string failed = removeBackup(folder, old); !failed.empty())
      st.appendLog("attenzione: " + failed);
    else
      st.appendLog("Rimosso il backup " + old + ": la regola di conservazione dei backup automatici non lo tiene più.");
  }
}

// "30 minuti", or in seconds below a minute.
std::string waitText(std::chrono::milliseconds wait) {
  auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  if (seconds < 60) return std::to_string(seconds) + (seconds == 1 ? " secondo" : " secondi");
  auto minutes = seconds / 60;
  return std::to_string(minutes) + (minutes == 1 ? " minuto" : " minuti");
}

}  // namespace

std::chrono::milliseconds headlessLockWait() { return testedLimit("lockWait", std::chrono::minutes(30)); }

headlessOutcome runHeadlessBackup(const std::string& workDir) {
  if (!readExistingInstall(workDir))
    return {headlessNothingToSave, "Backup automatico non fatto: in " + workDir + " non c'è un'installazione di vemra."};

  folderLock::attempt lock = folderLock::acquire(workDir, actionName(runAction::backup), headlessLockWait());
  if (lock.heldBy) {
    std::optional<runAction> running = actionNamed(lock.heldBy->action);
    std::string what = running ? actionWords(*running) : "un'altra operazione";
    return {headlessBusy, "Backup automatico non fatto: " + what + " è ancora in corso dopo " +
                              waitText(headlessLockWait()) + " di attesa. Verrà ritentato alla prossima ora stabilita."};
  }
  if (!lock.lock) return {headlessBackupFailed, "Backup automatico non fatto: " + lock.error + "."};

  state st;
  st.beginRun(runAction::backup, runSteps(runAction::backup));
  st.appendLog("Backup automatico, avviato dalla pianificazione.");
  // The drill restores the plain file, before it is encrypted; its outcome
  // is kept under the backup's final name, before pruning, which keeps the
  // newest verified backup.
  std::optional<backupDrill> drill;
  std::optional<std::string> name =
      backupStep(st, workDir, automaticBackupKind, runStep::backup,
                 [&](const std::string& plain) { drill = drillBackup(st, workDir, plain); });
  if (!name) drill.reset();
  if (name && drill) drill = keepDrill(st, workDir, *name, *drill);
  // The final file (encrypted while encryption is on) goes to the second
  // folder after its drill, so that pruning there knows it is verified.
  backupSchedule schedule = loadSchedule(workDir).schedule;
  std::optional<backupCopy> copy;
  if (name && !schedule.copyTo.empty()) copy = keepSecondCopy(st, workDir, *name, schedule.copyTo, schedule.keep);
  if (name) {
    prune(st, workDir, schedule.keep);
    st.finishRun(installedURL(workDir));
  }
  stateView seen = st.snapshot();

  nlohmann::json record = {{"at", utcTimeText(std::time(nullptr))},
                           {"ok", name.has_value()},
                           {"name", name.value_or("")},
                           {"error", seen.Error},
                           {"log", seen.Log}};
  record["drill"] = drill ? nlohmann::json{{"outcome", drillOutcomeName(drill->outcome)}, {"reason", drill->reason}}
                          : nlohmann::json();
  std::string kept = writeFileAtomically(workDir, std::string(automaticBackupRecordName), record.dump() + "\n", 0600);
  if (!name) return {headlessBackupFailed, "Backup automatico: " + seen.Error};
  bool copyFailed = copy && !copy->outcome.ok();
  if (drill && drill->outcome == drillOutcome::failed) {
    std::string line = "Backup automatico fatto (" + *name + "), ma la prova di ripristino non è riuscita: " +
                       drill->reason + (copyFailed ? "; e la seconda copia non è riuscita: " + copy->outcome.reason : "") +
                       ".";
    std::replace(line.begin(), line.end(), '\n', ' ');  // a table's name may hold one
    return {headlessDrillFailed, line};
  }
  if (copyFailed) {
    std::string line = "Backup automatico fatto (" + *name + ") e tenuto su questo computer, ma la seconda copia "
                       "non è riuscita: " + copy->outcome.reason + ".";
    std::replace(line.begin(), line.end(), '\n', ' ');  // a folder's name may hold one
    return {headlessCopyFailed, line};
  }
  if (!kept.empty()) return {headlessBackupFailed, "Backup automatico fatto (" + *name + "), ma il suo resoconto no: " + kept + "."};
  return {};
}
