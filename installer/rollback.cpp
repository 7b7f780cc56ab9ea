/*
 * Replaces the running version of the stack and brings the old one back when the new one fails.
 * previousVersion holds what is needed for that: image IDs, the stack's files and the path of a
 * backup. startOrRollBack starts the new version and hands a failed start or a failed wait to
 * rollBack, which writes the files back, stops backend and frontend, and then returns image
 * references and data before starting again. The reference in the Compose file decides what runs,
 * so going back means tagging the old image ID with it. Steps, log and outcome go through the
 * shared state.
 */
#include "rollback.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "command_log.h"
#include "docker.h"
#include "files.h"
#include "restore.h"
#include "stack.h"

namespace {

// Runs "docker ARGS" into the log; whether it succeeded.
bool logged(state& st, const std::string& workDir, dockerCall call, const std::vector<std::string>& args) {
  return runLogged(st, workDir, call, args, false).result.ok();
}

// `sentence` without its final full stop, to go inside another.
std::string clause(std::string sentence) {
  // Drops one stop at most: "Porta occupata." becomes "Porta occupata", while a text ending in
  // "..." keeps two. The empty check comes first because back() on an empty string is undefined.
  if (!sentence.empty() && sentence.back() == '.') sentence.pop_back();
  return sentence;
}

// The run ends at `step` after the rollback failed; the error names what
// went wrong and where the data of before are. `detail`, what the failing
// program said, is for the log.
void rollbackFailed(state& st, const std::string& whatFailed, const stepFailure& failure,
                    const std::string& reason, const std::string& backupPath, const std::string& detail = {}) {
  std::string error = whatFailed + " (" + clause(failure.error) + ") e non è riuscito nemmeno il ritorno alla " +
                      "versione precedente: " + clause(reason) + ". I dati di prima sono nel backup " + backupPath +
                      ": «Ripristina» li riporta.";
  // The diagnosis stays that of the new version, which began the trouble, while `detail` comes
  // from the rollback command that failed.
  failStep(st, runStep::rollback, stepFailure{error, failure.why, detail});
}

}  // namespace

// A file that reads as empty is treated like a missing one, so rollBack does not write it back.
// The mode is taken from the stackFiles table, not from the file on disk.
std::vector<savedFile> saveStackFiles(const std::string& workDir) {
  std::vector<savedFile> saved;
  for (const stackFile& f : stackFiles)
    if (std::string bytes = readSmallFile(joinPath(workDir, std::string(f.name))); !bytes.empty())
      saved.push_back({std::string(f.name), std::move(bytes), f.mode});
  return saved;
}

bool pullStep(state& st, const std::string& workDir, const std::vector<serviceImage>& running) {
  setStep(st, runStep::download, stepState::running);
  loggedCommand pull = runLogged(st, workDir, dockerCall::pull, {"compose", "pull"}, true);
  // Only the references need undoing here: a pull does not replace containers, so the old ones are
  // still those in use. The outcome of the undoing does not alter the error, which remains that of
  // the pull.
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
    // Cuts one line per turn: from "a\nb" it takes "a" and leaves "b", then finds no newline,
    // takes the rest and empties the view, which ends the loop. A carriage return before the
    // newline is dropped too, or it would become part of the reference.
    size_t end = configImages.find('\n');
    std::string_view line = configImages.substr(0, end);
    configImages = end == std::string_view::npos ? std::string_view() : configImages.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view service = serviceOfImage(line);
    if (service.empty()) continue;
    const imageDetails* image = findImage(inspect, line);
    found.push_back({std::string(service), std::string(line), image ? image->id : ""});
  }
  // Compose's output order is not relied on: the result follows stackServices. When two references
  // name the same service, the break keeps the first, so a service appears once at most.
  std::vector<serviceImage> ordered;
  for (const stackService& s : stackServices)
    for (const serviceImage& i : found)
      if (i.service == s.name) {
        ordered.push_back(i);
        break;
      }
  return ordered;
}

std::string previousImageTag(std::string_view service) {
  return "vemra-previous/" + std::string(service) + ":previous";
}

std::vector<serviceImage> readStackImages(const std::string& workDir) {
  processResult config = dockerAnswer(dockerCall::images, workDir, {"compose", "config", "--images"});
  if (!config.ok()) return {};
  // The configuration's output is parsed twice. This first pass, with an empty inspect answer,
  // only collects the references to ask about; the second, below, fills in their IDs. With no
  // references there is nothing to inspect, and the result is empty.
  std::vector<serviceImage> images = stackImages(config.output, {});
  if (images.empty()) return {};
  std::vector<std::string> args = {"image", "inspect"};
  for (const serviceImage& i : images) args.push_back(i.reference);
  // An image the engine lacks makes the status 1; the others are described.
  return stackImages(config.output, parseImageInspect(dockerAnswer(dockerCall::images, workDir, args).output));
}

bool keepPreviousImages(state& st, const std::string& workDir, const std::vector<serviceImage>& images) {
  // Read before any tag moves: once "docker tag" has run, the tag names the new image, and the ID
  // of the one it kept before could no longer be found through it.
  std::vector<std::string> args = {"image", "inspect"};
  for (const serviceImage& i : images) args.push_back(previousImageTag(i.service));
  imageInspectAnswer kept = parseImageInspect(dockerAnswer(dockerCall::images, workDir, args).output);
  // What the references name now, after a pull.
  std::vector<serviceImage> current = readStackImages(workDir);
  // Without the current references it cannot be told which older images the stack still names, so
  // nothing is tagged or removed.
  if (current.empty()) return false;
  bool ok = true;
  for (const serviceImage& i : images) {
    // An image without an ID has nothing to tag; it is passed over and does not make the result
    // false.
    if (i.id.empty()) continue;
    std::string tag = previousImageTag(i.service);
    if (!logged(st, workDir, dockerCall::images, {"tag", i.id, tag})) {
      // The older image is left alone when its tag could not be moved, and the remaining services
      // are still handled.
      ok = false;
      continue;
    }
    // The image the tag kept before the last update, unless the stack
    // names it again (an update back to that version): no longer needed.
    // Removing it by its ID fails, harmlessly, while a container or
    // another repository still uses it.
    const imageDetails* older = findImage(kept, tag);
    if (!older) continue;
    // Compared by ID, since different references may name one image. If the tag kept A, the run
    // began with B and the pull brought C, A is removed; if the pull brought A back, it stays. The
    // outcome of the removal does not count in the result.
    auto named = [&](const serviceImage& other) { return other.id == older->id; };
    if (std::none_of(images.begin(), images.end(), named) && std::none_of(current.begin(), current.end(), named))
      dockerAnswer(dockerCall::images, workDir, {"image", "rm", older->id});
  }
  return ok;
}

bool restoreImageReferences(state& st, const std::string& workDir, const std::vector<serviceImage>& images) {
  // The tag command stands before `&& ok`, so it runs for the later images even after one has
  // failed. Written the other way round, the first failure would skip the rest.
  bool ok = true;
  for (const serviceImage& i : images)
    if (!i.id.empty()) ok = logged(st, workDir, dockerCall::images, {"tag", i.id, i.reference}) && ok;
  return ok;
}

void rollBack(state& st, const std::string& workDir, const previousVersion& previous, runStep failedAt,
              const stepFailure& failure, const std::string& whatFailed, readinessWait wait) {
  // What the failing program said goes into the log line only; the error shown at the end carries
  // the shorter message.
  std::string said = failure.detail.empty() ? "" : "; " + failure.detail;
  st.appendLog("La nuova versione non è pronta (" + clause(failure.error) + said +
               "): torno alla versione precedente, con i dati com'erano prima.");
  setStep(st, failedAt, stepState::failed);
  setStep(st, runStep::rollback, stepState::running);
  // The files come first because the Compose commands below read them. A file that cannot be
  // written is logged and the rollback goes on, so that images and data still have their chance to
  // return.
  for (const savedFile& f : previous.files)
    if (std::string error = writeFileAtomically(workDir, f.name, f.bytes, f.mode); !error.empty())
      st.appendLog("Attenzione: " + f.name + " non torna com'era: " + error);
  if (!logged(st, workDir, dockerCall::stop, {"compose", "stop", "backend", "frontend"}))
    return rollbackFailed(st, whatFailed, failure, "backend e frontend non si fermano",
                          previous.backupPath);
  if (!restoreImageReferences(st, workDir, previous.images))
    return rollbackFailed(st, whatFailed, failure, "le immagini precedenti non si ripristinano",
                          previous.backupPath);
  if (std::optional<stepFailure> data = restoreDataStep(st, workDir, previous.backupPath, runStep::rollback))
    return rollbackFailed(st, whatFailed, failure, "i dati non si ripristinano (" + clause(data->error) + ")",
                          previous.backupPath, data->detail);
  // Started only after references and data are back: Compose then creates the containers from the
  // previous images, and the backend finds the data that belong to them.
  loggedCommand up = runLogged(st, workDir, dockerCall::up, {"compose", "up", "-d"}, true);
  if (!up.result.ok())
    return rollbackFailed(st, whatFailed, failure, "la versione precedente non si avvia", previous.backupPath,
                          up.result.error);
  // Begun after "up" has returned, since recreating the database container would interrupt the
  // drop. It is finished before `down` is looked at, so both outcomes wait for it.
  replacedDatabaseDrop drop(st, workDir);
  std::optional<stackTrouble> down = awaitReadyStack(st, workDir, wait, std::chrono::steady_clock::now());
  drop.finish();
  if (down)
    return rollbackFailed(st, whatFailed, failure, "la versione precedente non è pronta: " + down->error,
                          previous.backupPath);
  // The step ends well but the run still ends in an error: the version asked for is not running.
  // markRolledBack tells this ending from a plain failure.
  setStep(st, runStep::rollback, stepState::done);
  st.markRolledBack();
  std::string error = whatFailed + ": vemra è tornato alla versione precedente, con i dati com'erano prima, e " +
                      "funziona. Motivo: " + clause(failure.error) + ".";
  st.appendLog("errore: " + error);
  st.failRun(error, failure.why);
}

bool startOrRollBack(state& st, const std::string& workDir, const previousVersion& previous,
                     const std::string& whatFailed, readinessWait wait) {
  setStep(st, runStep::start, stepState::running);
  loggedCommand up = runLogged(st, workDir, dockerCall::up, {"compose", "up", "-d"}, true);
  if (!up.result.ok()) {
    // The three values are the message, the diagnosis drawn from the command's recent output, and
    // the raw error for the log.
    rollBack(st, workDir, previous, runStep::start,
             {commandStepError(runStep::start, up.result.ending), diagnoseFailure(up.recent, up.result.error),
              up.result.error},
             whatFailed, wait);
    return false;
  }
  setStep(st, runStep::start, stepState::done);
  // Taken as soon as "up" has returned, so the readiness wait is given the moment the start ended.
  auto upEnded = std::chrono::steady_clock::now();
  if (std::optional<stepFailure> down = awaitReadyStep(st, workDir, wait, upEnded)) {
    rollBack(st, workDir, previous, runStep::ready, *down, whatFailed, wait);
    return false;
  }
  return true;
}
