/*
 * Turns a run's outcome into its name and its good-or-bad verdict through one constant table, and
 * maps an action to the outcome of its success.
 */
#include "run_outcome.h"

namespace {

// Each outcome's name, and whether a run ends well with it.
struct outcomeFacts {
  runOutcome outcome;
  const char* name;
  bool well;
};
// A new outcome needs a row here: without one it takes the first row's facts, so even a failure
// would be named "installed" and count as ended well.
constexpr outcomeFacts outcomes[] = {
    {runOutcome::installed, "installed", true},     {runOutcome::stopped, "stopped", true},
    {runOutcome::started, "started", true},         {runOutcome::updated, "updated", true},
    {runOutcome::upToDate, "upToDate", true},       {runOutcome::backedUp, "backedUp", true},
    {runOutcome::restored, "restored", true},       {runOutcome::uninstalled, "uninstalled", true},
    {runOutcome::failed, "failed", false},          {runOutcome::rolledBack, "rolledBack", false},
    {runOutcome::rollbackFailed, "rollbackFailed", false},
};

const outcomeFacts& factsOf(runOutcome outcome) {
  for (const outcomeFacts& f : outcomes)
    if (f.outcome == outcome) return f;
  return outcomes[0];  // every outcome is in the table
}

}  // namespace

const char* outcomeName(runOutcome outcome) { return factsOf(outcome).name; }

bool endedWell(runOutcome outcome) { return factsOf(outcome).well; }

// Looks at the action alone, so an update gives updated; upToDate, failed and the two rollback
// outcomes never come from here and have to be chosen by other means.
runOutcome doneOutcome(runAction action) {
  switch (action) {
    case runAction::install: return runOutcome::installed;
    case runAction::stop: return runOutcome::stopped;
    case runAction::start: return runOutcome::started;
    case runAction::update: return runOutcome::updated;
    case runAction::backup: return runOutcome::backedUp;
    case runAction::restore: return runOutcome::restored;
    case runAction::uninstall: return runOutcome::uninstalled;
  }
  return runOutcome::installed;
}
