/*
 * Moves a run's steps from running to done or failed and turns a bad ending into a log line, a
 * failed step and a run error, in that order. A docker failure in composeStep passes through
 * failCommandStep to failStepWithDetail, which keeps the program's own words for the log and gives
 * the run an Italian sentence. awaitReadyStep instead returns its failure and leaves the run open
 * for the caller to end.
 */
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

void failStep(state& st, runStep step, const stepFailure& failure) {
  // Without a detail, the error itself becomes the log line.
  if (failure.detail.empty()) return failStep(st, step, failure.error, failure.why);
  failStepWithDetail(st, step, failure.error, failure.detail, failure.why);
}

std::string commandStepError(runStep step, processEnding ending) {
  std::string label = std::string("«") + stepLabel(step) + "»";
  switch (ending) {
    case processEnding::notStarted: return "Docker non si è potuto avviare per il passo " + label + ".";
    case processEnding::timedOut: return "Docker non risponde: il passo " + label + " non è finito entro il suo limite di tempo.";
    case processEnding::killed: return "Docker si è interrotto durante il passo " + label + ".";
    // These two leave the switch for the general sentence below it; an exit status reaches the log
    // through result.error instead.
    case processEnding::exited:
    case processEnding::unknown: break;
  }
  return "Docker non ha portato a termine il passo " + label + ".";
}

void failStepWithDetail(state& st, runStep step, const std::string& error, const std::string& detail,
                        const std::optional<diagnosis>& why) {
  st.appendLog("errore: " + detail);
  setStep(st, step, stepState::failed);
  st.failRun(error, why);
}

void failCommandStep(state& st, runStep step, const loggedCommand& command) {
  failStepWithDetail(st, step, commandStepError(step, command.result.ending), command.result.error,
                     diagnoseFailure(command.recent, command.result.error));
}

bool composeStep(state& st, const std::string& workDir, runStep step, dockerCall call,
                 const std::vector<std::string>& args) {
  setStep(st, step, stepState::running);
  loggedCommand outcome = runLogged(st, workDir, call, args, true);
  if (!outcome.result.ok()) {
    failCommandStep(st, step, outcome);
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
  // The outcome of each logs command is ignored, so failing to fetch them does not change the
  // failure returned.
  for (const std::string& service : down->services)
    runLogged(st, workDir, dockerCall::logs, {"compose", "logs", "--tail", std::to_string(serviceLogLines), service}, false);
  stepFailure failure{down->error, std::nullopt, {}};
  // With no service named there is nothing to diagnose, and `why` stays empty.
  if (!down->services.empty()) failure.why = serviceFailure(down->services, down->what);
  return failure;
}
