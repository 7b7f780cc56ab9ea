#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run_progress.h"

/// What a run does. Every action the page offers is a run: one at a time,
/// with its steps, its log and its outcome.
enum class runAction { install, stop, start, update, backup, restore, uninstall };

/// "install", "stop", "start", "update", "backup", "restore", "uninstall".
const char* actionName(runAction action);

/// The action called `name` (as actionName says it); nullopt for none.
std::optional<runAction> actionNamed(std::string_view name);

/// The action in words, as the log and the errors name it: "l'installazione",
/// "il backup", …
const char* actionWords(runAction action);

/// The steps `action` takes, in order. An install over existing data and a
/// restore of a stack that holds data begin with a backup of it; an
/// uninstall takes one only when asked for a last backup.
std::vector<runStep> runSteps(runAction action, bool withBackup = false);

/// The answer to a request for a run while `running` is under way, e.g.
/// "Un backup è già in corso.\n"; without an action, another operation.
std::string busyText(std::optional<runAction> running);
