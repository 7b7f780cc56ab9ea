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

std::string commandStepError(runStep step, processEnding ending) {
  std::string label = std::string("«") + stepLabel(step) + "»";
  switch (ending) {
    case processEnding::notStarted: return "Docker non si è potuto avviare per il passo " + label + ".";
    case processEnding::timedOut: return "Docker non ha risposto in tempo durante il passo " + label + ".";
    case processEnding::killed: return "Docker si è interrotto durante il passo " + label + ".";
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

bool composeStep(state& st, const std::string& workDir, runStep step, const std::vector<std::string>& args) {
  setStep(st, step, stepState::running);
  loggedCommand outcome = runLogged(st, workDir, args, true);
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
  for (const std::string& service : down->services)
    runLogged(st, workDir, {"compose", "logs", "--tail", std::to_string(serviceLogLines), service}, false);
  stepFailure failure{down->error, std::nullopt};
  if (!down->services.empty()) failure.why = serviceFailure(down->services, down->what);
  return failure;
}

void startRun(state& st, std::string what, std::function<void()> procedure) {
  std::thread([&st, what = std::move(what), procedure = std::move(procedure)] {
    try {
      procedure();
    } catch (const std::exception& e) {
      // Keep the page truthful even when the run itself breaks down.
      std::string error = "errore inatteso durante " + what + ": " + e.what();
      st.appendLog("errore: " + error);
      st.failRun(error, std::nullopt);
    }
  }).detach();
}
