#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// An explanation, in Italian, of why a step of the run failed, and what to
/// do next.
struct diagnosis {
  /// portInUse, daemonDown, network, imageMissing, diskFull, permission,
  /// serviceFailed
  std::string kind;
  std::string title;        ///< one short sentence
  std::string message;      ///< what happened, in the user's words
  std::string action;       ///< what to do about the cause
  /// serviceFailed: the services at fault, as the Compose file names them.
  std::vector<std::string> services;
  bool operator==(const diagnosis&) const = default;
};

/// Recognises the common failures in the combined output of a failed
/// Compose step (or of a failed readiness wait) and in its error text:
/// Docker's socket refused to this user (permission), Docker not running
/// (daemonDown), no space left (diskFull), a published port taken
/// (portInUse, naming the port and suggesting stack.h's alternativePort), the registry out of reach (network), an image that
/// cannot be pulled (imageMissing) and a dependency found unhealthy by
/// "up" (serviceFailed). The output's own error lines (those that are not
/// progress lines) tell the cause first, the last one first: Compose ends
/// with the error that stopped it, while the pulls it cancelled may report
/// other things before. Then the error text, then the whole output. Returns
/// nullopt when nothing is recognised; the error text then stands.
std::optional<diagnosis> diagnoseFailure(std::string_view output, std::string_view errorText);

/// What went wrong with a started service.
enum class serviceTrouble {
  unhealthy,   ///< it runs, but its healthcheck keeps failing
  exited,      ///< it stopped soon after it started
  restarting,  ///< it keeps stopping and starting again
  notReady,    ///< it did not become ready in time
};

/// The serviceFailed explanation for services of the stack that did not
/// become ready (one or more, named as in the Compose file), naming each by
/// its label (stack.h).
diagnosis serviceFailure(const std::vector<std::string>& services, serviceTrouble what);
