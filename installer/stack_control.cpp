/*
 * Stops or starts the whole stack as a run of steps recorded in the shared state. A step that
 * fails returns before finishRun, so only a complete run gets that ending.
 */
#include "stack_control.h"

#include <chrono>

#include "run_steps.h"

void runStop(state& st, const std::string& workDir) {
  st.appendLog("Arresto di vemra: i contenitori si fermano e restano, con i loro dati.");
  if (!composeStep(st, workDir, runStep::stop, dockerCall::stop, {"compose", "stop"})) return;
  st.appendLog("vemra è fermo. «Avvia» lo rimette in funzione.");
  // A stopped stack has no address to open.
  st.finishRun("");
}

void runStart(state& st, const std::string& workDir, const std::string& url, readinessWait wait) {
  if (!composeStep(st, workDir, runStep::start, dockerCall::up, {"compose", "up", "-d"})) return;
  auto upEnded = std::chrono::steady_clock::now();
  // The wait is given the moment `up` returned. Its failure comes back as a value, so it is
  // recorded here.
  if (std::optional<stepFailure> down = awaitReadyStep(st, workDir, wait, upEnded)) {
    failStep(st, runStep::ready, down->error, down->why);
    return;
  }
  st.appendLog("vemra è in funzione: " + url);
  st.finishRun(url);
}
