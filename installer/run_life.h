#pragma once

#include <functional>
#include <string>
#include <vector>

#include "run_action.h"
#include "run_progress.h"
#include "state.h"

// A run's whole life in one call: it takes the work folder's lock, begins
// the run, starts its thread and sees that the run ends, however its
// procedure or its thread fares.

/// Starts `body` on a thread of its own, not waited for; "" or why the
/// thread could not start.
using threadStarter = std::function<std::string(std::function<void()> body)>;

/// The usual starter: a detached std::thread.
std::string detachedThread(std::function<void()> body);

/// Whether a run began, and when not, the answer's text.
struct runLaunch {
  bool begun = false;
  std::string busy;  ///< why not, e.g. "Un backup è già in corso.\n" (for a 409)
};

/// Begins a run of `action` through `steps` on the stack in `workDir` and
/// runs `procedure` on a thread of its own (started by `start`), then
/// returns at once. Not begun while a run of this installer is under way,
/// or while another process holds the folder's lock (folder_lock): the
/// answer then names the action under way. Otherwise the run holds the
/// lock until its thread ends, and always ends: the procedure ends it
/// itself (state::finishRun or failRun); if it returns without doing so,
/// breaks down, or its thread cannot start, the run fails with a message
/// that names the action (actionWords), and the next action can begin.
/// A lock file that cannot be used fails the run at once.
runLaunch launchRun(state& st, const std::string& workDir, runAction action, std::vector<runStep> steps,
                    std::function<void()> procedure, const threadStarter& start = detachedThread);
