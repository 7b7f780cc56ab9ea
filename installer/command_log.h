#pragma once

#include <string>
#include <vector>

#include "docker.h"
#include "process.h"
#include "state.h"

/// What a logged command left: how it ended and the last part of its output.
struct loggedCommand {
  processResult result;  ///< its ending; the output is in `recent`, not here
  std::string recent;    ///< the end of its output (up to 256 KiB or more), for the diagnosis
};

/// Runs "docker" with `args` in `workDir`, a call of kind `call`, and streams it into the run's log:
/// first the line "$ docker [ARGS]", then its standard output and error as
/// they arrive, a line at a time (a line longer than 64 KiB goes in as it
/// comes), then one newline, so the log holds exactly the output followed by
/// one newline. With `readProgress` each whole line is also read as one of
/// Compose's progress lines and applied to the run's progress.
loggedCommand runLogged(state& st, const std::string& workDir, dockerCall call, const std::vector<std::string>& args,
                        bool readProgress);
