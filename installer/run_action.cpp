/*
 * Keeps the fixed facts about each kind of run: its names and the order of its steps. The name
 * functions look up one table through namesOf, and actionNamed searches the same table the other
 * way, so a name given by actionName leads back to its action. runSteps is separate, a plain
 * switch. Nothing here holds state.
 */
#include "run_action.h"

namespace {

// Each action's names, in one place.
struct actionNames {
  runAction action;
  const char* name;
  const char* words;
  const char* busy;
};

// A new runAction needs a row here and a case in runSteps: without the row namesOf would describe
// it as an install.
constexpr actionNames actions[] = {
    {runAction::install, "install", "l'installazione", "Un'installazione è già in corso.\n"},
    {runAction::stop, "stop", "l'arresto di vemra", "L'arresto di vemra è già in corso.\n"},
    {runAction::start, "start", "l'avvio di vemra", "L'avvio di vemra è già in corso.\n"},
    {runAction::update, "update", "l'aggiornamento", "Un aggiornamento è già in corso.\n"},
    {runAction::backup, "backup", "il backup", "Un backup è già in corso.\n"},
    {runAction::restore, "restore", "il ripristino", "Un ripristino è già in corso.\n"},
    {runAction::uninstall, "uninstall", "la disinstallazione", "La disinstallazione è già in corso.\n"},
};

const actionNames& namesOf(runAction action) {
  for (const actionNames& a : actions)
    if (a.action == action) return a;
  return actions[0];  // every action has its row; never reached
}

}  // namespace

const char* actionName(runAction action) { return namesOf(action).name; }

const char* actionWords(runAction action) { return namesOf(action).words; }

std::optional<runAction> actionNamed(std::string_view name) {
  for (const actionNames& a : actions)
    if (name == a.name) return a.action;
  return std::nullopt;
}

std::vector<runStep> runSteps(runAction action, bool withBackup) {
  using enum runStep;
  switch (action) {
    case runAction::install:
      // The backup precedes the files step, so it is taken before the installation changes
      // anything.
      if (withBackup) return {backup, files, download, start, ready};
      return {files, download, start, ready};
    case runAction::stop: return {stop};
    case runAction::start: return {start, ready};
    // The download comes before the backup: the old version keeps serving during the pull, and a
    // failed pull costs no backup.
    case runAction::update: return {download, backup, start, ready};
    case runAction::backup: return {backup};
    case runAction::restore:
      if (withBackup) return {verify, backup, stop, restore, start, ready};
      return {verify, stop, restore, start, ready};
    case runAction::uninstall:
      if (withBackup) return {backup, remove};
      return {remove};
  }
  return {};
}

std::string busyText(std::optional<runAction> running) {
  if (!running) return "Un'altra operazione è già in corso in questa cartella.\n";
  return namesOf(*running).busy;
}
