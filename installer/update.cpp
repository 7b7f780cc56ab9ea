#include "update.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "backup.h"
#include "backup_catalogue.h"
#include "command_log.h"
#include "docker.h"
#include "restore.h"
#include "stack.h"

namespace {

// The questions an update asks Docker about images (config --images,
// image inspect, image rm): each must answer within this.
constexpr std::chrono::seconds imageQuestionLimit{30};

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : ", ") + names[i];
  return text;
}

// Runs "docker ARGS" into the log; whether it succeeded.
bool logged(state& st, const std::string& workDir, const std::vector<std::string>& args) {
  return runLogged(st, workDir, args, false).result.ok();
}

// The run ends at `step` after the rollback failed; the error names what
// went wrong and where the data of before are.
void rollbackFailed(state& st, const std::string& whatFailed, const stepFailure& failure,
                    const std::string& reason, const std::string& backupPath) {
  std::string error = whatFailed + " (" + failure.error + ") e non è riuscito nemmeno il ritorno alla versione " +
                      "precedente: " + reason + ". I dati di prima sono nel backup " + backupPath +
                      ": «Ripristina» li riporta.";
  failStep(st, runStep::rollback, error, failure.why);
}

}  // namespace

bool pullStep(state& st, const std::string& workDir, const std::vector<serviceImage>& running) {
  setStep(st, runStep::download, stepState::running);
  loggedCommand pull = runLogged(st, workDir, {"compose", "pull"}, true);
  if (!pull.result.ok()) {
    // A pull that stopped half-way may have moved some references.
    restoreImageReferences(st, workDir, running);
    failCommandStep(st, runStep::download, pull);
    return false;
  }
  setStep(st, runStep::download, stepState::done);
  return true;
}

std::vector<serviceImage> stackImages(std::string_view configImages, const imageInspectAnswer& inspect) {
  std::vector<serviceImage> found;
  while (!configImages.empty()) {
    size_t end = configImages.find('\n');
    std::string_view line = configImages.substr(0, end);
    configImages = end == std::string_view::npos ? std::string_view() : configImages.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view service = serviceOfImage(line);
    if (service.empty()) continue;
    const imageDetails* image = findImage(inspect, line);
    found.push_back({std::string(service), std::string(line), image ? image->id : ""});
  }
  std::vector<serviceImage> ordered;
  for (const stackService& s : stackServices)
    for (const serviceImage& i : found)
      if (i.service == s.name) {
        ordered.push_back(i);
        break;
      }
  return ordered;
}

std::vector<std::string> changedServices(const std::vector<serviceImage>& before,
                                         const std::vector<serviceImage>& after) {
  std::vector<std::string> changed;
  for (const serviceImage& now : after) {
    if (now.id.empty()) continue;
    auto was = std::find_if(before.begin(), before.end(),
                            [&](const serviceImage& b) { return b.service == now.service; });
    if (was == before.end() || was->id != now.id) changed.push_back(now.service);
  }
  return changed;
}

std::string previousImageTag(std::string_view service) {
  return "vemra-previous/" + std::string(service) + ":previous";
}

std::vector<serviceImage> readStackImages(const std::string& workDir) {
  processResult config = dockerAnswer(workDir, {"compose", "config", "--images"}, imageQuestionLimit);
  if (!config.ok()) return {};
  std::vector<serviceImage> images = stackImages(config.output, {});
  if (images.empty()) return {};
  std::vector<std::string> args = {"image", "inspect"};
  for (const serviceImage& i : images) args.push_back(i.reference);
  // An image the engine lacks makes the status 1; the others are described.
  return stackImages(config.output, parseImageInspect(dockerAnswer(workDir, args, imageQuestionLimit).output));
}

bool keepPreviousImages(state& st, const std::string& workDir, const std::vector<serviceImage>& images) {
  std::vector<std::string> args = {"image", "inspect"};
  for (const serviceImage& i : images) args.push_back(previousImageTag(i.service));
  imageInspectAnswer kept = parseImageInspect(dockerAnswer(workDir, args, imageQuestionLimit).output);
  // What the references name now, after a pull.
  std::vector<serviceImage> current = readStackImages(workDir);
  if (current.empty()) return false;
  bool ok = true;
  for (const serviceImage& i : images) {
    if (i.id.empty()) continue;
    std::string tag = previousImageTag(i.service);
    if (!logged(st, workDir, {"tag", i.id, tag})) {
      ok = false;
      continue;
    }
    // The image the tag kept before the last update, unless the stack
    // names it again (an update back to that version): no longer needed.
    // Removing it by its ID fails, harmlessly, while a container or
    // another repository still uses it.
    const imageDetails* older = findImage(kept, tag);
    if (!older) continue;
    auto named = [&](const serviceImage& other) { return other.id == older->id; };
    if (std::none_of(images.begin(), images.end(), named) && std::none_of(current.begin(), current.end(), named))
      dockerAnswer(workDir, {"image", "rm", older->id}, imageQuestionLimit);
  }
  return ok;
}

bool restoreImageReferences(state& st, const std::string& workDir, const std::vector<serviceImage>& images) {
  bool ok = true;
  for (const serviceImage& i : images)
    if (!i.id.empty()) ok = logged(st, workDir, {"tag", i.id, i.reference}) && ok;
  return ok;
}

void rollBack(state& st, const std::string& workDir, const previousVersion& previous, runStep failedAt,
              const stepFailure& failure, const std::string& whatFailed, readinessWait wait) {
  st.appendLog("La nuova versione non è pronta (" + failure.error +
               "): torno alla versione precedente, con i dati com'erano prima.");
  setStep(st, failedAt, stepState::failed);
  setStep(st, runStep::rollback, stepState::running);
  if (!logged(st, workDir, {"compose", "stop", "backend", "frontend"}))
    return rollbackFailed(st, whatFailed, failure, "backend e frontend non si fermano",
                          previous.backupPath);
  if (!restoreImageReferences(st, workDir, previous.images))
    return rollbackFailed(st, whatFailed, failure, "le immagini precedenti non si ripristinano",
                          previous.backupPath);
  if (!restoreDataStep(st, workDir, previous.backupPath, runStep::rollback))
    return rollbackFailed(st, whatFailed, failure, "i dati non si ripristinano", previous.backupPath);
  loggedCommand up = runLogged(st, workDir, {"compose", "up", "-d"}, true);
  if (!up.result.ok())
    return rollbackFailed(st, whatFailed, failure,
                          "la versione precedente non si avvia (" + up.result.error + ")", previous.backupPath);
  replacedDatabaseDrop drop(st, workDir);
  std::optional<stackTrouble> down = awaitReadyStack(st, workDir, wait, std::chrono::steady_clock::now());
  drop.finish();
  if (down)
    return rollbackFailed(st, whatFailed, failure, "la versione precedente non è pronta: " + down->error,
                          previous.backupPath);
  setStep(st, runStep::rollback, stepState::done);
  st.markRolledBack();
  std::string error = whatFailed + ": vemra è tornato alla versione precedente, con i dati com'erano prima, e " +
                      "funziona. Motivo: " + failure.error + ".";
  st.appendLog("errore: " + error);
  st.failRun(error, failure.why);
}

void runUpdate(state& st, const std::string& workDir, const std::string& url, readinessWait wait) {
  setStep(st, runStep::download, stepState::running);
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
  st.appendLog("Nuova versione per: " + joined(changed) + ".");

  setStep(st, runStep::backup, stepState::running);
  if (!keepPreviousImages(st, workDir, before)) {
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
  previousVersion previous{before, backupsFolder(workDir) + "/" + *backup};
  const std::string whatFailed = "L'aggiornamento non è riuscito";

  setStep(st, runStep::start, stepState::running);
  loggedCommand up = runLogged(st, workDir, {"compose", "up", "-d"}, true);
  if (!up.result.ok())
    return rollBack(st, workDir, previous, runStep::start,
                    {up.result.error, diagnoseFailure(up.recent, up.result.error)}, whatFailed, wait);
  setStep(st, runStep::start, stepState::done);
  auto upEnded = std::chrono::steady_clock::now();
  if (std::optional<stepFailure> down = awaitReadyStep(st, workDir, wait, upEnded))
    return rollBack(st, workDir, previous, runStep::ready, *down, whatFailed, wait);
  st.appendLog("vemra è aggiornato: " + url);
  st.finishRun(url);
}

void startUpdate(state& st, std::string workDir, std::string url) {
  startRun(st, "l'aggiornamento",
           [&st, workDir = std::move(workDir), url = std::move(url)] { runUpdate(st, workDir, url); });
}
