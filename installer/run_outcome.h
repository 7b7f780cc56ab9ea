#pragma once

#include "run_action.h"

/// What a run ended as. The page chooses its words from this and the run's
/// action, never from the log.
enum class runOutcome {
  installed,       ///< an install ended with the stack ready
  stopped,         ///< every container stopped
  started,         ///< the stack started and is ready
  updated,         ///< a new version runs and is ready
  upToDate,        ///< an update found no new image and restarted nothing
  backedUp,        ///< a backup was written and verified
  restored,        ///< a backup's data is back and the stack is ready
  uninstalled,     ///< the stack was removed as asked
  failed,          ///< the action failed at its failed step
  rolledBack,      ///< the new version failed and the previous one runs again, with its data
  rollbackFailed,  ///< the new version failed and the way back failed too
};

/// "installed", "stopped", "started", "updated", "upToDate", "backedUp",
/// "restored", "uninstalled", "failed", "rolledBack", "rollbackFailed".
const char* outcomeName(runOutcome outcome);

/// How a run of `action` that did what it was asked ends: installed for an
/// install, stopped for a stop, and so on.
runOutcome doneOutcome(runAction action);

/// Whether `outcome` is one a run ends well with (the phase "done").
bool endedWell(runOutcome outcome);
