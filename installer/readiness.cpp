#include "readiness.h"

#include <map>
#include <thread>

#include "compose_ps.h"
#include "docker.h"

namespace {

// The standard output of "docker compose ARGS" in `workDir`.
std::string composeAnswer(const std::string& workDir, const std::vector<std::string>& args) {
  command ps = dockerCmd(args);
  ps.dir = workDir;
  ps.output = outputMode::stdoutOnly;
  return runProcess(ps).output;
}

// Whether a container of the stack reports the running state before the
// wait's limit.
bool awaitRunningContainer(const std::string& workDir, readinessWait wait) {
  auto deadline = std::chrono::steady_clock::now() + wait.limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (reportsRunningContainer(composeAnswer(workDir, {"compose", "ps", "--format", "json"}))) return true;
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

bool up(const containerStatus& c) { return c.State == "running" && (c.Health.empty() || c.Health == "healthy"); }

const std::string& serviceName(const containerStatus& c) { return c.Service.empty() ? c.Name : c.Service; }

// Watches every container until each one runs and passes its healthcheck.
std::optional<stackTrouble> awaitHealthyStack(state& st, const std::string& workDir, readinessWait wait,
                                              std::chrono::steady_clock::time_point upEnded) {
  auto deadline = upEnded + wait.total;
  std::map<std::string, int> restarting;  // consecutive answers that said so
  for (;;) {
    psAnswer answer = parseComposePs(composeAnswer(workDir, {"compose", "ps", "--all", "--format", "json"}));
    if (!answer.usable || answer.containers.empty()) return std::nullopt;
    st.updateProgress([&answer](runProgress& p) { p.applyPs(answer); });

    bool allUp = true;
    for (const containerStatus& c : answer.containers) {
      const std::string& name = serviceName(c);
      if (c.State == "exited" || c.State == "dead")
        return stackTrouble{"il servizio «" + name + "» si è fermato (codice di uscita " +
                                std::to_string(c.ExitCode) + ")",
                            {name}, serviceTrouble::exited};
      if (c.State == "restarting") {
        if (++restarting[name] >= 2)
          return stackTrouble{"il servizio «" + name + "» continua a riavviarsi", {name}, serviceTrouble::restarting};
      } else {
        restarting[name] = 0;
      }
      if (c.Health == "unhealthy")
        return stackTrouble{"il servizio «" + name + "» non supera il controllo di salute", {name},
                            serviceTrouble::unhealthy};
      allUp = allUp && up(c);
    }
    if (allUp) return std::nullopt;

    if (std::chrono::steady_clock::now() + wait.interval > deadline) {
      std::vector<std::string> late;
      for (const containerStatus& c : answer.containers)
        if (!up(c)) late.push_back(serviceName(c));
      std::string verb = late.size() == 1 ? "il servizio " + quotedNames(late) + " non è pronto"
                                          : "i servizi " + quotedNames(late) + " non sono pronti";
      return stackTrouble{verb + " dopo " + seconds(wait.total) + " secondi", late, serviceTrouble::notReady};
    }
    std::this_thread::sleep_for(wait.interval);
  }
}

}  // namespace

std::optional<stackTrouble> awaitReadyStack(state& st, const std::string& workDir, readinessWait wait,
                                            std::chrono::steady_clock::time_point upEnded) {
  if (!awaitRunningContainer(workDir, wait))
    return stackTrouble{"nessun container dello stack risulta in esecuzione dopo " + seconds(wait.limit) + " secondi",
                        {}, serviceTrouble::notReady};
  return awaitHealthyStack(st, workDir, wait, upEnded);
}
