#pragma once

#include <optional>
#include <string>
#include <string_view>

/// An explanation, in Italian, of why a step of the run failed, and what to
/// do next.
struct diagnosis {
  /// portInUse, daemonDown, network, imageMissing, diskFull, permission,
  /// serviceFailed
  std::string kind;
  std::string title;        ///< one short sentence
  std::string message;      ///< what happened, in the user's words
  std::string action;       ///< what to do next
  bool operator==(const diagnosis&) const = default;
};

/// Recognises the common failures in the combined output of a failed
/// Compose step (or of a failed readiness wait) and in its error text.
/// Returns nullopt when nothing is recognised; the error text then stands.
std::optional<diagnosis> diagnoseFailure(std::string_view output, std::string_view errorText);
