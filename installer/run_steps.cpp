#include "run_steps.h"

#include <exception>
#include <thread>

#include "command_log.h"

void setStep(state& st, runStep step, stepState to) {
  st.updateProgress([step, to](runProgress& p) { p.setStep(step, to); });
}

void failStep(state& st, runStep step, const std::string& error, const std::optional<diagnosis>& why) {
  st.appendLog("errore: " + error);
  setStep(st, step, stepState::failed);
  st.failRun(error, why);
}

bool composeStep(state& st, const std::string& workDir, runStep step, dockerCall call,
                 const std::vector<std::string>& args) {
  setStep(st, step, stepState::running);
  loggedCommand outcome = runLogged(st, workDir, call, args, true);
  if (!outcome.result.ok()) {
    failStep(st, step, outcome.result.error, diagnoseFailure(outcome.recent, outcome.result.error));
    return false;
  }
  setStep(st, step, stepState::done);
  return true;
}

std::optional<stepFailure> awaitReadyStep(state& st, const std::string& workDir, readinessWait wait,
                                          std::chrono::steady_clock::time_point upEnded) {
  setStep(st, runStep::ready, stepState::running);
  std::optional<stackTrouble> down = awaitReadyStack(st, workDir, wait, upEnded);
  if (!down) {
    setStep(st, runStep::ready, stepState::done);
    return std::nullopt;
  }
  for (const std::string& service : down->services)
    runLogged(st, workDir, dockerCall::logs, {"compose", "logs", "--tail", std::to_string(serviceLogLines), service}, false);
  stepFailure failure{down->error, std::nullopt};
  if (!down->services.empty()) failure.why = serviceFailure(down->services, down->what);
  return failure;
}
