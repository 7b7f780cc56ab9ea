#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "stack.h"

/// One event read from a line of Compose's plain progress output (what
/// "docker compose pull" and "docker compose up -d" print on standard error
/// when it is not a terminal).
struct composeEvent {
  enum class kind {
    none,              ///< not a progress line (kept in the log, ignored here)
    servicePulling,    ///< subject: service (or image reference) whose pull began
    servicePulled,     ///< subject: service (or image reference) pulled
    serviceSkipped,    ///< subject: service not pulled (built locally, or nothing to pull)
    serviceFailed,     ///< subject: service whose pull failed
    layerWaiting,      ///< subject: layer id
    layerDownloading,  ///< subject: layer id; current/total bytes when shown
    layerVerifying,    ///< subject: layer id
    layerDownloaded,   ///< subject: layer id (download complete, extraction follows)
    layerExtracting,   ///< subject: layer id; current/total bytes when shown
    layerDone,         ///< subject: layer id ("Pull complete" or "Already exists")
    containerCreating, ///< subject: container name
    containerCreated,
    containerStarting,
    containerStarted,
    containerWaiting,
    containerHealthy,
    containerRunning,
    containerExited,
    containerError,
  };
  kind what = kind::none;
  std::string subject;
  uint64_t current = 0;  ///< bytes, when the line shows them
  uint64_t total = 0;    ///< bytes, when the line shows them
  bool operator==(const composeEvent&) const = default;
};

/// Reads one line (without its newline) of Compose's progress output. Lines
/// it does not know give kind::none. Tolerates the wordings of Compose 2.x
/// ("postgres Pulling") and 5.x ("Image postgres:16 Pulling", where the
/// subject is the image reference), a trailing carriage return and ANSI
/// escape sequences. A "Warning" about a service's pull is a failed pull
/// (Compose says so when the image could be built instead; ours cannot);
/// "Recreate"/"Recreated" read as creating/created and "Stopped" as exited.
/// Network and volume lines give kind::none.
composeEvent parseComposeLine(std::string_view line);

/// The service a container of the project belongs to: "vemra-backend-1" ->
/// "backend", "vemra-reverse-proxy-1" -> "reverse-proxy" (also for the
/// older "vemra_backend_1"); empty when the name does not have that shape.
std::string serviceOfContainer(std::string_view containerName, std::string_view project = stackProject);
