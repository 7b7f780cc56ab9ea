#pragma once

#include <chrono>
#include <string>

#include "install_request.h"
#include "readiness.h"
#include "state.h"

/// Carries out one installation in `workDir`: writes the stack definition,
/// the proxy configuration and the environment file, runs "docker compose
/// pull" and "docker compose up -d" with their output streamed into the log
/// and read for progress, waits until every container runs and passes its
/// healthcheck, and records every step and the outcome in `st`. Secrets of
/// an earlier run in the same directory are kept, and so is its SMTP
/// password when the request asks for that. The caller has begun the run
/// (launchRun).
///
/// `overExistingData`: the folder holds a stack with data, which this run
/// replaces. The run then takes a backup first ("preUpdate", the run's
/// steps are runSteps(runAction::install, true)) and keeps the running
/// images, and when the new stack does not start or become ready it brings
/// the previous version back by itself, with its files and its data, as an
/// update does (rollBack).
void runInstall(state& st, const std::string& workDir, const installReq& req, readinessWait wait = {},
                bool overExistingData = false);

