#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "docker.h"
#include "failure_diagnosis.h"
#include "process.h"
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

struct loggedCommand;

/// Ends the current run at `step` with `error`, in Italian, for the page,
/// while the log's "errore: " line tells `detail`: what the failing program
/// said, exit status and all.
void failStepWithDetail(state& st, runStep step, const std::string& error, const std::string& detail,
                        const std::optional<diagnosis>& why = std::nullopt);

/// Ends the current run at `step` after its docker command ended badly:
/// how it ended goes into the log as the command's own ending ("errore:
/// exit status 1"), and the run's error says in Italian that Docker did not
/// finish the step, with the diagnosis read from the command's output.
void failCommandStep(state& st, runStep step, const loggedCommand& command);

/// The Italian error of a step whose docker command ended as `ending`:
/// "Docker non ha portato a termine il passo «Arresto dei container»."
std::string commandStepError(runStep step, processEnding ending);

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
  /// What failed in the failing program's own words, for the log alone;
  /// empty when the error says it all.
  std::string detail;
};

/// Ends the current run at `step` with `failure`: its detail, when it has
/// one, goes into the log and its error to the page (failStepWithDetail).
void failStep(state& st, runStep step, const stepFailure& failure);

/// Waits, as the step ready, until the stack in `workDir`, whose "up -d"
/// ended at `upEnded`, is ready (awaitReadyStack), and marks the step done.
/// When it is not, the last log lines of the services at fault go into the
/// log and the failure is returned, the step still running: ending the run
/// (failStep) is the caller's, who may first bring the previous version back.
std::optional<stepFailure> awaitReadyStep(state& st, const std::string& workDir, readinessWait wait,
                                          std::chrono::steady_clock::time_point upEnded);

