#pragma once

#include <string>
#include <vector>

#include "run_progress.h"

/// What a run does. Every action the page offers is a run: one at a time,
/// with its steps, its log and its outcome.
enum class runAction { install, stop, start, update, backup, restore, uninstall };

/// "install", "stop", "start", "update", "backup", "restore", "uninstall".
const char* actionName(runAction action);

/// The steps `action` takes, in order. An install over existing data and a
/// restore of a stack that holds data begin with a backup of it; an
/// uninstall takes one only when asked for a last backup.
std::vector<runStep> runSteps(runAction action, bool withBackup = false);

/// The answer to a request for a run while `running` is under way, e.g.
/// "Un backup è già in corso.\n".
std::string busyText(runAction running);
