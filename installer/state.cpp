/*
 * Keeps the process's run record behind one mutex. Writes to it go through change, which edits
 * under the lock and calls the listener after releasing it; readers return copies. A run opens
 * with beginRun and closes with finishRun or failRun, while the log keeps growing across runs.
 */
#include "state.h"

#include <algorithm>

void state::appendLog(const std::string& line) {
  change([&] {
    // One reservation covers the line and its newline, so neither append has to reallocate.
    log.reserve(log.size() + line.size() + 1);
    log += line;
    log += '\n';
  });
}

void state::appendLogBytes(std::string_view bytes) {
  change([&] { log.append(bytes); });
}

state::runStart state::beginRun(runAction what, std::vector<runStep> steps) {
  runStart start;
  change([&] {
    // Test and start share one hold of the lock, so of two simultaneous requests just one begins.
    // The refused one still notifies the listener.
    if (currentPhase == installPhase::installing) {
      start.running = action;
      return;
    }
    currentPhase = installPhase::installing;
    // The new number hides the previous run's address and error from runSince, while snapshot can
    // still show them.
    ++run;
    action = what;
    rolledBack = false;
    outcome.reset();
    logStart = log.size();
    progress = runProgress(std::move(steps));
    why.reset();
    start.begun = true;
  });
  return start;
}

void state::markRolledBack() {
  change([&] { rolledBack = true; });
}

void state::finishRun(const std::string& address, std::optional<runOutcome> ended) {
  change([&] {
    outcome = ended.value_or(doneOutcome(action));
    progress.skipPending();
    url = address;
    urlRun = run;
    currentPhase = installPhase::done;
  });
}

void state::failRun(const std::string& text, const std::optional<diagnosis>& diagnosed) {
  change([&] {
    error = text;
    errorRun = run;
    why = diagnosed;
    // The outcome is settled here, so markRolledBack must have been called before.
    outcome = rolledBack                                              ? runOutcome::rolledBack
              : progress.stepOf(runStep::rollback) == stepState::failed ? runOutcome::rollbackFailed
                                                                        : runOutcome::failed;
    currentPhase = installPhase::error;
  });
}

stateView state::snapshot() const {
  std::lock_guard<std::mutex> lock(mu);
  return {dockerOk, currentPhase, log, url, error};
}

runView state::runSince(size_t from) const {
  std::lock_guard<std::mutex> lock(mu);
  runView view;
  view.Run = run;
  view.Phase = currentPhase;
  view.Action = action;
  view.RolledBack = rolledBack;
  view.Outcome = outcome;
  view.LogStart = logStart;
  view.LogEnd = log.size();
  // With a run's log spanning 100 to 250, from 40 becomes 100 and 900 becomes 250; substr would
  // throw on a start past the end.
  view.From = std::clamp(from, logStart, view.LogEnd);
  view.LogPart = log.substr(view.From);
  view.Progress = progress;
  if (errorRun == run) view.Error = error;
  view.Diagnosis = why;
  if (urlRun == run) view.URL = url;
  return view;
}

void state::setDockerOk(bool ok) {
  change([&] { dockerOk = ok; });
}

installPhase state::phase() const {
  std::lock_guard<std::mutex> lock(mu);
  return currentPhase;
}

void state::onChange(std::function<void()> l) {
  std::lock_guard<std::mutex> lock(listenerMu);
  listener = std::move(l);
}

void state::changed() {
  // Held during the call, so onChange waits for a running listener to return; a listener that
  // called onChange would lock this mutex twice.
  std::lock_guard<std::mutex> lock(listenerMu);
  if (listener) listener();
}
