#include "readiness.h"

#include <algorithm>
#include <map>
#include <thread>

#include "compose_ps.h"
#include "docker.h"
#include "http_probe.h"
#include "stack.h"

namespace {

using clock = std::chrono::steady_clock;

// "docker compose ARGS" in `workDir`, within the ps limit. A question asked
// before the watch's bound gets the whole of that limit, however little of
// the bound is left: a slow answer near the end is still an answer, and the
// watch ends on what the stack said. Only a ps that passes its own limit
// counts as Docker not answering, so the watch ends at most one ps limit
// after its bound.
processResult askPs(const std::string& workDir, const std::vector<std::string>& args) {
  command ps = dockerCommand(dockerCall::ps, workDir, args);
  ps.output = outputMode::stdoutOnly;
  return runProcess(ps);
}

std::string seconds(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Sleeps for the interval, or until `deadline` when that comes sooner.
void pause(readinessWait wait, clock::time_point deadline) {
  auto left = deadline - clock::now();
  if (left > clock::duration::zero()) std::this_thread::sleep_for(std::min<clock::duration>(wait.interval, left));
}

// How a watch that ran out of time ends when Docker's last answer was none.
stackTrouble noAnswer(const processResult& last) {
  return stackTrouble{noAnswerText(last), {}, serviceTrouble::notReady};
}

// Whether a container of the stack reports the running state before the
// wait's limit; the trouble when not.
std::optional<stackTrouble> awaitRunningContainer(const std::string& workDir, readinessWait wait) {
  auto deadline = clock::now() + wait.limit;
  processResult last;
  while (clock::now() < deadline) {
    last = askPs(workDir, {"compose", "ps", "--format", "json"});
    if (last.ok() && reportsRunningContainer(last.output)) return std::nullopt;
    pause(wait, deadline);
  }
  if (last.ending == processEnding::timedOut) return noAnswer(last);
  return stackTrouble{"nessun container dello stack risulta in esecuzione dopo " + seconds(wait.limit) + " secondi",
                      {}, serviceTrouble::notReady};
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

// The host port where the stack's address is served, as ps tells it; 0
// where it does not.
int addressPort(const psAnswer& answer) {
  for (const containerStatus& c : answer.containers)
    if (c.Service == proxyService) return c.hostPortOf(proxyHTTPPort);
  return 0;
}

// Knocks at the stack's address, published at the host's `port`, until it
// answers or `deadline` passes. One knock waits at most a few seconds, so a
// watch ends at most that long after its bound.
std::optional<stackTrouble> awaitAnsweringAddress(int port, readinessWait wait, clock::time_point deadline) {
  constexpr std::chrono::milliseconds knockLimit = std::chrono::seconds(3);
  for (;;) {
    if (answersHTTP(port, knockLimit)) return std::nullopt;
    if (clock::now() + wait.knockInterval > deadline) break;
    std::this_thread::sleep_for(wait.knockInterval);
  }
  std::string service(proxyService);
  return stackTrouble{"il servizio «" + service + "» non risponde sulla porta " + std::to_string(port) + " dopo " +
                          seconds(wait.total) + " secondi",
                      {service}, serviceTrouble::notReady};
}

// Watches every container until each one runs and passes its healthcheck,
// and the stack's address answers.
std::optional<stackTrouble> awaitHealthyStack(state& st, const std::string& workDir, readinessWait wait,
                                              std::chrono::steady_clock::time_point upEnded) {
  auto deadline = upEnded + wait.total;
  std::map<std::string, int> restarting;  // consecutive answers that said so
  for (;;) {
    processResult asked = askPs(workDir, {"compose", "ps", "--all", "--format", "json"});
    if (!asked.ok()) {
      // No answer is no news: ask again until the bound.
      if (clock::now() + wait.interval > deadline) {
        if (asked.ending == processEnding::timedOut) return noAnswer(asked);
        return stackTrouble{"docker compose ps non risponde (" + asked.error + ")", {}, serviceTrouble::notReady};
      }
      pause(wait, deadline);
      continue;
    }
    psAnswer answer = parseComposePs(asked.output);
    // An old Compose that answers in another form: the running container
    // seen before stands.
    if (!answer.usable) return std::nullopt;
    if (answer.containers.empty()) {
      if (clock::now() + wait.interval > deadline)
        return stackTrouble{"nessun container dello stack risulta dopo " + seconds(wait.total) + " secondi", {},
                            serviceTrouble::notReady};
      pause(wait, deadline);
      continue;
    }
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
    if (allUp) {
      int port = addressPort(answer);
      if (port == 0) return std::nullopt;
      return awaitAnsweringAddress(port, wait, deadline);
    }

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
  if (std::optional<stackTrouble> none = awaitRunningContainer(workDir, wait)) return none;
  return awaitHealthyStack(st, workDir, wait, upEnded);
}
