#include "run_action.h"

const char* actionName(runAction action) {
  switch (action) {
    case runAction::install: return "install";
    case runAction::stop: return "stop";
    case runAction::start: return "start";
    case runAction::update: return "update";
    case runAction::backup: return "backup";
    case runAction::restore: return "restore";
    case runAction::uninstall: return "uninstall";
  }
  return "";
}

std::vector<runStep> runSteps(runAction action, bool withBackup) {
  using enum runStep;
  switch (action) {
    case runAction::install:
      if (withBackup) return {backup, files, download, start, ready};
      return {files, download, start, ready};
    case runAction::stop: return {stop};
    case runAction::start: return {start, ready};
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

std::string busyText(runAction running) {
  switch (running) {
    case runAction::install: return "Un'installazione è già in corso.\n";
    case runAction::stop: return "L'arresto di vemra è già in corso.\n";
    case runAction::start: return "L'avvio di vemra è già in corso.\n";
    case runAction::update: return "Un aggiornamento è già in corso.\n";
    case runAction::backup: return "Un backup è già in corso.\n";
    case runAction::restore: return "Un ripristino è già in corso.\n";
    case runAction::uninstall: return "La disinstallazione è già in corso.\n";
  }
  return "Un'altra operazione è già in corso.\n";
}
