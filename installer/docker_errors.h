#pragma once

#include <string_view>

// Docker's own words for an engine it cannot reach, recognised once for
// the pre-flight check and for the diagnosis of a failed step.

/// What one of Docker's error texts says of reaching its engine.
enum class engineTrouble {
  none,        ///< neither of the two below
  permission,  ///< the engine runs, but its socket refuses this user
  notRunning,  ///< the engine does not answer: not started, or not ready yet
};

/// Recognises, in any case, "permission denied while trying to connect to
/// the Docker daemon socket" (or "… to the docker API", or "Got permission
/// denied"), then "Cannot connect to the Docker daemon", "Is the docker
/// daemon running" and "error during connect". Permission comes first:
/// its texts also speak of connecting.
engineTrouble engineTroubleIn(std::string_view text);
