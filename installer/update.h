#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "readiness.h"
#include "rollback.h"
#include "state.h"

/// The services whose image a pull changed: the reference points to another
/// image in `after` than in `before`, or to one it did not point to before.
/// Empty: the stack is up to date.
std::vector<std::string> changedServices(const std::vector<serviceImage>& before,
                                         const std::vector<serviceImage>& after);

/// Updates the stack in `workDir`: pulls while the running version serves;
/// when no image changed it says "vemra è già aggiornato" and restarts
/// nothing; otherwise takes a backup ("preUpdate"), keeps the running
/// images, starts the new ones and waits for readiness, and rolls back by
/// itself (rollBack) when they do not become ready. The run ends with the
/// dashboard's address `url`. The caller has begun the run
/// (launchRun, runSteps(runAction::update)).
void runUpdate(state& st, const std::string& workDir, const std::string& url, readinessWait wait = {});

