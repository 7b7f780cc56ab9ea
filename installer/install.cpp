#include "install.h"

#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "command_log.h"
#include "desktop.h"
#include "embedded.h"
#include "env_file.h"
#include "existing_install.h"
#include "failure_diagnosis.h"
#include "files.h"
#include "secret.h"
#include "stack.h"

namespace {

// Records a failed run: the "errore: " log line, the failed step, the error
// text with its diagnosis, and the phase.
void fail(state& st, runStep step, const std::string& error, const std::optional<diagnosis>& why = std::nullopt) {
  st.appendLog("errore: " + error);
  st.updateProgress([step](runProgress& p) { p.setStep(step, stepState::failed); });
  st.failRun(error, why);
}

void setStep(state& st, runStep step, stepState to) {
  st.updateProgress([step, to](runProgress& p) { p.setStep(step, to); });
}

struct secrets {
  std::string DBPassword;
  std::string JWTSecret;
};

// The database only takes its password when its volume is first created,
// so a run in a directory that already holds a stack keeps its secrets.
secrets loadOrCreateSecrets(const std::optional<existingInstall>& earlier) {
  if (earlier && isBase64url(earlier->DBPassword) && isBase64url(earlier->JWTSecret))
    return {earlier->DBPassword, earlier->JWTSecret};
  return {randSecret(24), randSecret(48)};
}

// One compose step: logs the command line and its output, and on failure
// the error, which also ends the run.
bool composeStep(state& st, const std::string& workDir, runStep step, const std::vector<std::string>& args) {
  setStep(st, step, stepState::running);
  loggedCommand outcome = runLogged(st, workDir, args, true);
  if (!outcome.result.ok()) {
    fail(st, step, outcome.result.error, diagnoseFailure(outcome.recent, outcome.result.error));
    return false;
  }
  setStep(st, step, stepState::done);
  return true;
}

}  // namespace

void runInstall(state& st, const std::string& workDir, const installReq& request, readinessWait wait) {
  setStep(st, runStep::files, stepState::running);
  installReq req = applyDefaults(request);
  std::string url = publicURL(req.Hostname, req.HTTPPort, req.HTTPSPort);

  std::optional<existingInstall> earlier = readExistingInstall(workDir);
  if (req.SMTPPassKeep && earlier) req.SMTPPass = earlier->settings.SMTPPass;
  secrets keys = loadOrCreateSecrets(earlier);
  if (keys.DBPassword.empty() || keys.JWTSecret.empty()) {
    fail(st, runStep::files,
         "impossibile generare le chiavi segrete: la sorgente casuale del sistema non risponde");
    return;
  }
  renderedEnvFile env = renderEnvFile({keys.DBPassword, keys.JWTSecret, req.SMTPHost, req.SMTPPort, req.SMTPUser,
                                       req.SMTPPass, req.SMTPTLS, req.Hostname, req.AdminEmail, url, req.HTTPPort,
                                       req.HTTPSPort});
  if (!env.ok()) {
    fail(st, runStep::files, env.error);
    return;
  }

  std::string error = makeDirs(workDir);
  if (error.empty()) removeStaleTemporaries(workDir, {"docker-compose.yml", "Caddyfile", ".env"});
  if (error.empty())
    error = writeFileAtomically(workDir, "docker-compose.yml", embedded::read("embedded/docker-compose.yml"), 0644);
  if (error.empty()) error = writeFileAtomically(workDir, "Caddyfile", embedded::read("embedded/Caddyfile"), 0644);
  if (error.empty()) error = writeFileAtomically(workDir, ".env", env.text, 0600);
  if (!error.empty()) {
    fail(st, runStep::files, error);
    return;
  }
  setStep(st, runStep::files, stepState::done);

  if (!composeStep(st, workDir, runStep::download, {"compose", "pull"})) return;
  if (!composeStep(st, workDir, runStep::start, {"compose", "up", "-d"})) return;
  auto upEnded = std::chrono::steady_clock::now();

  setStep(st, runStep::ready, stepState::running);
  if (std::optional<stackTrouble> down = awaitReadyStack(st, workDir, wait, upEnded)) {
    for (const std::string& service : down->services)
      runLogged(st, workDir, {"compose", "logs", "--tail", std::to_string(serviceLogLines), service}, false);
    std::optional<diagnosis> why;
    if (!down->services.empty()) why = serviceFailure(down->services, down->what);
    fail(st, runStep::ready, down->error, why);
    return;
  }
  setStep(st, runStep::ready, stepState::done);
  st.finishRun(url);
  openBrowser(url);
}

void startInstall(state& st, std::string workDir, installReq req) {
  std::thread([&st, workDir = std::move(workDir), req = std::move(req)] {
    try {
      runInstall(st, workDir, req);
    } catch (const std::exception& e) {
      // Keep the page truthful even when the run itself breaks down.
      std::string error = std::string("errore inatteso durante l'installazione: ") + e.what();
      st.appendLog("errore: " + error);
      st.failRun(error, std::nullopt);
    }
  }).detach();
}
