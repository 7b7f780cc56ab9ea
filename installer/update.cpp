/*
 * Carries an update from pull to finished run, comparing each service's image id before and after
 * the pull to decide whether to go on. With a change, the old images are kept and a backup taken
 * before the new version starts, so a rollback has both. The list read before the pull feeds the
 * comparison, the keeping and the rollback alike.
 */
#include "update.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "backup.h"
#include "backup_catalogue.h"
#include "command_log.h"
#include "rollback.h"

namespace {

std::string commaSeparated(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : ", ") + names[i];
  return text;
}

}  // namespace

std::vector<std::string> changedServices(const std::vector<serviceImage>& before,
                                         const std::vector<serviceImage>& after) {
  std::vector<std::string> changed;
  for (const serviceImage& now : after) {
    // Without an id there is nothing to compare, so the service is not reported, even if it had
    // one before.
    if (now.id.empty()) continue;
    auto was = std::find_if(before.begin(), before.end(),
                            [&](const serviceImage& b) { return b.service == now.service; });
    // With backend at a before, and backend at b and proxy at c after, both are reported; a
    // service found only in `before` is not.
    if (was == before.end() || was->id != now.id) changed.push_back(now.service);
  }
  return changed;
}

void runUpdate(state& st, const std::string& workDir, const std::string& url, readinessWait wait) {
  setStep(st, runStep::download, stepState::running);
  // Must be read before the pull, which can move the references to other images.
  std::vector<serviceImage> before = readStackImages(workDir);
  if (before.empty()) {
    failStep(st, runStep::download, "Docker non dice quali immagini usa vemra: l'aggiornamento non è partito");
    return;
  }
  // The running version keeps serving while the new images come.
  if (!pullStep(st, workDir, before)) return;
  std::vector<std::string> changed = changedServices(before, readStackImages(workDir));
  if (changed.empty()) {
    st.appendLog("vemra è già aggiornato: nessuna immagine è cambiata, nulla è stato riavviato.");
    st.finishRun(url, runOutcome::upToDate);
    return;
  }
  st.appendLog("Nuova versione per: " + commaSeparated(changed) + ".");

  setStep(st, runStep::backup, stepState::running);
  if (!keepPreviousImages(st, workDir, before)) {
    // The pull has already happened, so leaving here without this would keep the references on
    // images that were never started.
    restoreImageReferences(st, workDir, before);
    failStep(st, runStep::backup,
             "le immagini della versione in uso non si possono conservare: l'aggiornamento non è partito e vemra "
             "resta com'era");
    return;
  }
  std::optional<std::string> backup = backupStep(st, workDir, preUpdateBackupKind);
  if (!backup) {
    // The run has failed at the backup; the version that runs stays.
    restoreImageReferences(st, workDir, before);
    return;
  }
  previousVersion previous{before, backupsFolder(workDir) + "/" + *backup, {}};
  if (!startOrRollBack(st, workDir, previous, "L'aggiornamento non è riuscito", wait)) return;
  st.appendLog("vemra è aggiornato: " + url);
  st.finishRun(url);
}
