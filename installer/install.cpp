/*
 * Runs one installation from start to end on the calling thread, recording each step in the shared
 * state. The order is fixed: keep the previous version if there is data, settle the secrets,
 * render the settings, write the stack's files, then pull, start and wait for readiness. A failure
 * ends the run at once, and later steps are not tried. Replacing existing data takes another path
 * after the files are written, one that can bring back the previous version.
 */
#include "install.h"

#include <optional>
#include <string_view>
#include <vector>

#include "backup.h"
#include "backup_catalogue.h"
#include "command_log.h"
#include "desktop.h"
#include "embedded.h"
#include "env_file.h"
#include "existing_install.h"
#include "failure_diagnosis.h"
#include "files.h"
#include "rollback.h"
#include "run_steps.h"
#include "secret.h"
#include "stack.h"

namespace {

// An empty member means that no secret could be made; runInstall then fails the files step before
// it writes anything.
struct secrets {
  std::string DBPassword;
  std::string JWTSecret;
};

// The database only takes its password when its volume is first created,
// so a run in a directory that already holds a stack keeps its secrets.
secrets loadOrCreateSecrets(const std::optional<existingInstall>& earlier) {
  // Both must be well formed: if either is not, both are replaced, never just one.
  if (earlier && isBase64url(earlier->DBPassword) && isBase64url(earlier->JWTSecret))
    return {earlier->DBPassword, earlier->JWTSecret};
  return {randSecret(24), randSecret(48)};
}

// The backup, the running images and the stack's files, before anything
// changes; nullopt when the run has failed.
std::optional<previousVersion> keepPreviousVersion(state& st, const std::string& workDir) {
  // The list of images and the copies of the files are taken before the backup starts, and later
  // steps use them to return to this version.
  setStep(st, runStep::backup, stepState::running);
  std::vector<serviceImage> images = readStackImages(workDir);
  std::vector<savedFile> files = saveStackFiles(workDir);
  std::optional<std::string> backup = backupStep(st, workDir, preUpdateBackupKind);
  if (!backup) return std::nullopt;
  // Fails the backup step even though the backup itself was made, because without the images the
  // run would have no way back.
  if (!keepPreviousImages(st, workDir, images)) {
    failStep(st, runStep::backup, "le immagini della versione in uso non si possono conservare: nulla è cambiato");
    return std::nullopt;
  }
  return previousVersion{images, joinPath(backupsFolder(workDir), *backup), std::move(files)};
}

}  // namespace

void runInstall(state& st, const std::string& workDir, const installReq& request, readinessWait wait,
                bool overExistingData) {
  std::optional<previousVersion> previous;
  // From here on `previous` is set exactly when existing data is being replaced, and it selects
  // the path after the files step.
  if (overExistingData && !(previous = keepPreviousVersion(st, workDir))) return;
  setStep(st, runStep::files, stepState::running);
  installReq req = applyDefaults(request);
  std::string url = publicURL(req.Hostname, req.HTTPPort, req.HTTPSPort);

  // Must come before the loop below rewrites the files in this same folder, or the earlier secrets
  // and SMTP password could no longer be read from them.
  std::optional<existingInstall> earlier = readExistingInstall(workDir);
  // With no earlier installation to read, the password in the request stays as it is.
  if (req.SMTPPassKeep && earlier) req.SMTPPass = earlier->settings.SMTPPass;
  secrets keys = loadOrCreateSecrets(earlier);
  if (keys.DBPassword.empty() || keys.JWTSecret.empty()) {
    failStep(st, runStep::files,
         "impossibile generare le chiavi segrete: la sorgente casuale del sistema non risponde");
    return;
  }
  renderedEnvFile env = renderEnvFile({keys.DBPassword, keys.JWTSecret, req.SMTPHost, req.SMTPPort, req.SMTPUser,
                                       req.SMTPPass, req.SMTPTLS, req.Hostname, req.AdminEmail, url, req.HTTPPort,
                                       req.HTTPSPort});
  // Checked before the folder is made or a file written, so settings that cannot be rendered leave
  // the stack's files as they were.
  if (!env.ok()) {
    failStep(st, runStep::files, env.error);
    return;
  }

  std::string error = makeDirs(workDir);
  std::vector<std::string> names;
  for (const stackFile& f : stackFiles) names.emplace_back(f.name);
  // From here `error` carries the first failure through the remaining work: once it is set, no
  // further file is written, and it is reported once after the loop. Files written before it stay
  // in place.
  if (error.empty()) removeStaleTemporaries(workDir, names);
  // The templates as bundled, and the settings as rendered.
  for (const stackFile& f : stackFiles) {
    std::string name(f.name);
    if (error.empty())
      error = writeFileAtomically(workDir, name, f.name == envFile ? env.text : embedded::read("embedded/" + name), f.mode);
  }
  if (!error.empty()) {
    failStep(st, runStep::files, error);
    return;
  }
  setStep(st, runStep::files, stepState::done);

  if (previous) {
    // The new images are pulled while a failure still needs no rollback of data; only the start
    // after it goes through startOrRollBack.
    if (!pullStep(st, workDir, previous->images)) return;
    if (!startOrRollBack(st, workDir, *previous, "La nuova installazione non è riuscita", wait)) return;
  } else {
    if (!composeStep(st, workDir, runStep::download, dockerCall::pull, {"compose", "pull"})) return;
    if (!composeStep(st, workDir, runStep::start, dockerCall::up, {"compose", "up", "-d"})) return;
    // Taken as soon as "up" returns, so that the wait for readiness is given the moment the
    // containers were started.
    auto upEnded = std::chrono::steady_clock::now();
    // Here the failure comes back as a value, and this function records it; there is no previous
    // version to return to.
    if (std::optional<stepFailure> down = awaitReadyStep(st, workDir, wait, upEnded)) {
      failStep(st, runStep::ready, down->error, down->why);
      return;
    }
  }
  // The run is recorded as finished before the browser is asked to open the page.
  st.finishRun(url);
  openBrowser(url);
}
