#pragma once

#include <string>

#include "readiness.h"
#include "state.h"

// Stopping and starting the installed stack, each a run of its own with the
// install's shape: steps, the streamed log, the outcome.

/// Stops every container of the stack in `workDir` ("docker compose stop",
/// the step stop) and removes none, so the stack starts again as it was.
/// The caller has begun the run (runSteps(runAction::stop)).
void runStop(state& st, const std::string& workDir);

/// Starts the stack in `workDir` ("docker compose up -d", the step start),
/// creating a container that is missing, then waits for readiness exactly
/// as the install does (the step ready); the run ends with the dashboard's
/// address `url`. The caller has begun the run (runSteps(runAction::start)).
void runStart(state& st, const std::string& workDir, const std::string& url, readinessWait wait = {});

