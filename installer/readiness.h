#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "docker.h"
#include "failure_diagnosis.h"
#include "state.h"

/// How long to wait for the started stack, and how often to look.
/// A "ps" asked before a bound keeps its own limit (dockerCall::ps), so a
/// watch ends at most that long after its bound, whatever Docker does.
struct readinessWait {
  /// For a first container to run; none by then fails the run.
  std::chrono::milliseconds limit = testedLimit("readyFirst", std::chrono::seconds(90));
  std::chrono::milliseconds interval = std::chrono::seconds(3);
  /// For every container to run and every healthcheck to pass, counted
  /// from the end of "up -d". The backend's first start (migrations) and
  /// its healthcheck (every 10 s, ten tries) make five minutes a fair bound.
  std::chrono::milliseconds total = testedLimit("readyAll", std::chrono::minutes(5));
  /// Between two knocks at the stack's address, once every container is up.
  std::chrono::milliseconds knockInterval = std::chrono::milliseconds(250);
};

/// Why the started stack did not become ready.
struct stackTrouble {
  std::string error;  ///< for the log and the status document
  /// The services at fault, whose own log lines explain it; empty when no
  /// container ran at all.
  std::vector<std::string> services;
  serviceTrouble what = serviceTrouble::notReady;
};

/// Watches the stack in `workDir` after "up -d" ended at `upEnded`, reading
/// "docker compose ps" through its parser: first until a container runs
/// (compose_ps's reportsRunningContainer), for at most wait.limit; then until
/// every container runs and passes its healthcheck, each answer applied to
/// the run's progress in `st`. A container that exits, keeps restarting or
/// turns unhealthy ends the watch at once; so does wait.total. Once every
/// container is up, the watch goes on, within the same bound, until the
/// stack's address answers: the host port that publishes the proxy's HTTP
/// port (stack.h), where ps tells it, must answer HTTP (http_probe.h), as a
/// proxy whose container runs may not listen yet. Where ps
/// gives nothing usable (an old Compose), the first running container
/// stands; an answer that lists no container is not ready. Each "ps" may
/// take its own limit, even past the bound; one that passes it counts as no
/// answer, and a watch that ends so says "Docker non risponde". Returns nullopt once the stack is ready.
std::optional<stackTrouble> awaitReadyStack(state& st, const std::string& workDir, readinessWait wait,
                                            std::chrono::steady_clock::time_point upEnded);
