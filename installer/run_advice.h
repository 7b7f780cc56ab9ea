#pragma once

#include <optional>
#include <string>
#include <vector>

#include "failure_diagnosis.h"
#include "run_action.h"
#include "run_outcome.h"
#include "run_progress.h"

/// The page's own control a piece of advice leads to. The page gives each
/// its button and its words ("Log dei servizi", "Ripristina"…).
enum class adviceAction {
  none,
  retry,     ///< the same action again
  logs,      ///< the services' logs
  restore,   ///< the restore dialog
  start,     ///< start vemra
  settings,  ///< change the settings
};

/// "", "retry", "logs", "restore", "start", "settings".
const char* adviceActionName(adviceAction action);

/// One thing to do after a run, in Italian, and the control that does it.
struct adviceItem {
  std::string text;
  adviceAction action = adviceAction::none;
  std::string service;  ///< with logs: the service to show first, when one is at fault
  bool operator==(const adviceItem&) const = default;
};

/// What to do after a run of `action` that ended as `outcome`, having
/// failed at `failedStep` for the reason `why` (when recognised): first the
/// remedy of a cause outside vemra (Docker, the disk, the network, a port),
/// then what the outcome leaves (what runs, what is untouched), where the
/// reason is (the log below the page's message), and the control that
/// goes on from there. Empty for a run that ended well.
std::vector<adviceItem> runAdvice(runAction action, runOutcome outcome, std::optional<runStep> failedStep,
                                  const std::optional<diagnosis>& why);
