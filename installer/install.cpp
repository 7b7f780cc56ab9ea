#include "install.h"

#include <exception>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "compose_progress.h"
#include "compose_ps.h"
#include "desktop.h"
#include "docker.h"
#include "embedded.h"
#include "env_file.h"
#include "existing_install.h"
#include "failure_diagnosis.h"
#include "files.h"
#include "secret.h"
#include "stack.h"

namespace {

constexpr std::string_view runningMarker = "\"State\":\"running\"";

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

std::string joinArgs(const std::vector<std::string>& args) {
  std::string joined;
  for (const std::string& a : args) {
    if (!joined.empty()) joined += ' ';
    joined += a;
  }
  return joined;
}

// A command's output on its way into the log: it goes in as it arrives, a
// line at a time, so the page sees a long pull as it happens; each line is
// also read for progress. At the end the entry is closed with a newline, so
// the log holds exactly the output followed by one newline.
class streamedOutput {
 public:
  streamedOutput(state& st, bool readProgress) : st(st), readProgress(readProgress) {}

  void take(std::string_view piece) {
    pending.append(piece);
    keepRecent(piece);
    size_t end = pending.rfind('\n');
    if (end != std::string::npos)
      flush(end + 1);
    else if (pending.size() >= longestHeldLine)
      flush(pending.size());  // no line break in sight: let the page see it anyway
  }

  // Closes the entry; returns the end of the output, for the diagnosis.
  std::string finish() {
    flush(pending.size());
    st.appendLogBytes("\n");
    return recent;
  }

 private:
  static constexpr size_t longestHeldLine = 64 * 1024;
  static constexpr size_t recentLimit = 256 * 1024;

  state& st;
  const bool readProgress;
  std::string pending;
  std::string recent;
  bool inCutLine = false;  // the start of the current line was flushed unread

  void keepRecent(std::string_view piece) {
    recent.append(piece);
    if (recent.size() > 2 * recentLimit) recent.erase(0, recent.size() - recentLimit);
  }

  void flush(size_t n) {
    if (n == 0) return;
    std::string_view chunk(pending.data(), n);
    if (readProgress) readLines(chunk);
    st.appendLogBytes(chunk);
    pending.erase(0, n);
  }

  void readLines(std::string_view chunk) {
    std::vector<composeEvent> events;
    size_t start = 0;
    while (start < chunk.size()) {
      size_t end = chunk.find('\n', start);
      if (end == std::string_view::npos) {
        // A partial line flushed because it grew too long is not progress.
        inCutLine = true;
        break;
      }
      if (!inCutLine) {
        composeEvent e = parseComposeLine(chunk.substr(start, end - start));
        if (e.what != composeEvent::kind::none) events.push_back(std::move(e));
      }
      inCutLine = false;
      start = end + 1;
    }
    if (!events.empty())
      st.updateProgress([&events](runProgress& p) {
        for (const composeEvent& e : events) p.apply(e);
      });
  }
};

struct commandOutcome {
  bool ok = false;
  std::string error;
  std::string output;  // its last part
};

// Logs the command line, then runs it with its output streamed into the log.
commandOutcome runLogged(state& st, const std::string& workDir, const std::vector<std::string>& args,
                         bool readProgress) {
  st.appendLog("$ docker [" + joinArgs(args) + "]");
  command cmd = dockerCmd(args);
  cmd.dir = workDir;
  cmd.output = outputMode::combined;
  streamedOutput out(st, readProgress);
  processResult result = runProcess(cmd, [&out](std::string_view piece) { out.take(piece); });
  std::string recent = out.finish();
  return {result.ok(), result.error, std::move(recent)};
}

// One compose step: logs the command line and its output, and on failure
// the error, which also ends the run.
bool composeStep(state& st, const std::string& workDir, runStep step, const std::vector<std::string>& args) {
  setStep(st, step, stepState::running);
  commandOutcome outcome = runLogged(st, workDir, args, true);
  if (!outcome.ok) {
    fail(st, step, outcome.error, diagnoseFailure(outcome.output, outcome.error));
    return false;
  }
  setStep(st, step, stepState::done);
  return true;
}

processResult runPs(const std::string& workDir, std::vector<std::string> args) {
  command psCmd = dockerCmd(args);
  psCmd.dir = workDir;
  psCmd.output = outputMode::stdoutOnly;
  return runProcess(psCmd);
}

// Whether a container of the stack reports the running state before the
// wait's limit.
bool awaitRunningContainer(const std::string& workDir, readinessWait wait) {
  auto deadline = std::chrono::steady_clock::now() + wait.limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (runPs(workDir, {"compose", "ps", "--format", "json"}).output.find(runningMarker) != std::string::npos)
      return true;
    std::this_thread::sleep_for(wait.interval);
  }
  return false;
}

std::string seconds(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::string quotedNames(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " e " : ", ";
    text += "«" + names[i] + "»";
  }
  return text;
}

// Why the stack did not come up: the error text, and the services whose
// own log lines explain it.
struct stackFailure {
  std::string error;
  std::vector<std::string> services;
};

diagnosis serviceDiagnosis(const stackFailure& f) {
  bool one = f.services.size() == 1;
  return {"serviceFailed",
          one ? "Il servizio " + f.services[0] + " non è partito." : "Alcuni servizi non sono partiti.",
          "Docker ha avviato lo stack, ma " + f.error + ".",
          "Le ultime righe del servizio sono nel log (Dettagli). Se la causa è chiara, correggila e premi "
          "«Riprova»; altrimenti copia il log e chiedi aiuto."};
}

// Watches every container until each one runs and passes its healthcheck.
// A container that exits, keeps restarting or turns unhealthy fails the
// wait at once; so does the bound. Where ps gives nothing usable (an old
// Compose), the first running container already seen stands.
std::optional<stackFailure> awaitHealthyStack(state& st, const std::string& workDir, readinessWait wait,
                                              std::chrono::steady_clock::time_point upEnded) {
  auto deadline = upEnded + wait.total;
  std::map<std::string, int> restarting;  // consecutive answers that said so
  for (;;) {
    psAnswer answer = parseComposePs(runPs(workDir, {"compose", "ps", "--all", "--format", "json"}).output);
    if (!answer.usable || answer.containers.empty()) return std::nullopt;
    st.updateProgress([&answer](runProgress& p) { p.applyPs(answer); });

    bool allUp = true;
    for (const containerStatus& c : answer.containers) {
      const std::string& name = c.Service.empty() ? c.Name : c.Service;
      if (c.State == "exited" || c.State == "dead")
        return stackFailure{"il servizio «" + name + "» si è fermato (codice di uscita " +
                                std::to_string(c.ExitCode) + ")",
                            {name}};
      if (c.State == "restarting") {
        if (++restarting[name] >= 2) return stackFailure{"il servizio «" + name + "» continua a riavviarsi", {name}};
      } else {
        restarting[name] = 0;
      }
      if (c.Health == "unhealthy")
        return stackFailure{"il servizio «" + name + "» non supera il controllo di salute", {name}};
      if (c.State != "running" || (!c.Health.empty() && c.Health != "healthy")) allUp = false;
    }
    if (allUp) return std::nullopt;

    if (std::chrono::steady_clock::now() + wait.interval > deadline) {
      std::vector<std::string> late;
      for (const containerStatus& c : answer.containers)
        if (c.State != "running" || (!c.Health.empty() && c.Health != "healthy"))
          late.push_back(c.Service.empty() ? c.Name : c.Service);
      std::string verb = late.size() == 1 ? "il servizio " + quotedNames(late) + " non è pronto"
                                          : "i servizi " + quotedNames(late) + " non sono pronti";
      return stackFailure{verb + " dopo " + seconds(wait.total) + " secondi", late};
    }
    std::this_thread::sleep_for(wait.interval);
  }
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
  if (!awaitRunningContainer(workDir, wait)) {
    fail(st, runStep::ready, "nessun container dello stack risulta in esecuzione dopo " + seconds(wait.limit) +
                                 " secondi");
    return;
  }
  if (std::optional<stackFailure> down = awaitHealthyStack(st, workDir, wait, upEnded)) {
    for (const std::string& service : down->services)
      runLogged(st, workDir, {"compose", "logs", "--tail", std::to_string(serviceLogLines), service}, false);
    fail(st, runStep::ready, down->error, serviceDiagnosis(*down));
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
