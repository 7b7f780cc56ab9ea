#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "docker.h"
#include "failure_diagnosis.h"
#include "readiness.h"
#include "run_progress.h"
#include "state.h"

// What every run's procedure is made of: steps that move from pending to
// running to done, and one failure that ends the run.

/// Moves `step` of the current run to `to`.
void setStep(state& st, runStep step, stepState to);

/// Ends the current run at `step`: the "errore: " log line, the step marked
/// failed, and the error with its diagnosis, which also ends the run.
void failStep(state& st, runStep step, const std::string& error, const std::optional<diagnosis>& why = std::nullopt);

/// Runs "docker ARGS" in `workDir` as `step`, a call of kind `call`: the command line and its
/// output go into the log (and, for compose's pull and up, into the run's
/// progress); a failure ends the run with its diagnosis. Returns whether it
/// succeeded.
bool composeStep(state& st, const std::string& workDir, runStep step, dockerCall call,
                 const std::vector<std::string>& args);

/// How many of a failing service's last log lines the run's log shows.
inline constexpr int serviceLogLines = 30;

/// Why a run's step did not succeed: the error for the log and the page,
/// and its diagnosis when it was recognised.
struct stepFailure {
  std::string error;
  std::optional<diagnosis> why;
};

/// Waits, as the step ready, until the stack in `workDir`, whose "up -d"
/// ended at `upEnded`, is ready (awaitReadyStack), and marks the step done.
/// When it is not, the last log lines of the services at fault go into the
/// log and the failure is returned, the step still running: ending the run
/// (failStep) is the caller's, who may first bring the previous version back.
std::optional<stepFailure> awaitReadyStep(state& st, const std::string& workDir, readinessWait wait,
                                          std::chrono::steady_clock::time_point upEnded);

