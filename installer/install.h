#pragma once

#include <chrono>
#include <string>

#include "install_request.h"
#include "state.h"

/// How long to wait for the started stack, and how often to look.
struct readinessWait {
  /// For a first container to run; none by then fails the run.
  std::chrono::milliseconds limit = std::chrono::seconds(90);
  std::chrono::milliseconds interval = std::chrono::seconds(3);
  /// For every container to run and every healthcheck to pass, counted
  /// from the end of "up -d". The backend's first start (migrations) and
  /// its healthcheck (every 10 s, ten tries) make five minutes a fair bound.
  std::chrono::milliseconds total = std::chrono::minutes(5);
};

/// How many of a failing service's last log lines the run's log shows.
inline constexpr int serviceLogLines = 30;

/// Carries out one installation in `workDir`: writes the stack definition,
/// the proxy configuration and the environment file, runs "docker compose
/// pull" and "docker compose up -d" with their output streamed into the log
/// and read for progress, waits until every container runs and passes its
/// healthcheck, and records every step and the outcome in `st`. Secrets of
/// an earlier run in the same directory are kept, and so is its SMTP
/// password when the request asks for that. The caller has begun the run
/// (state::beginRun).
void runInstall(state& st, const std::string& workDir, const installReq& req, readinessWait wait = {});

/// Runs runInstall on a task of its own and returns at once.
void startInstall(state& st, std::string workDir, installReq req);
