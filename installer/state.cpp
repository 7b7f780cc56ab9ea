#include "state.h"

#include <algorithm>

void state::appendLog(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu);
  log.reserve(log.size() + line.size() + 1);
  log += line;
  log += '\n';
}

void state::appendLogBytes(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu);
  log.append(bytes);
}

bool state::beginRun() {
  std::lock_guard<std::mutex> lock(mu);
  if (currentPhase == installPhase::installing) return false;
  currentPhase = installPhase::installing;
  ++run;
  logStart = log.size();
  progress = runProgress();
  why.reset();
  return true;
}

void state::finishRun(const std::string& address) {
  std::lock_guard<std::mutex> lock(mu);
  url = address;
  urlRun = run;
  currentPhase = installPhase::done;
}

void state::failRun(const std::string& text, const std::optional<diagnosis>& diagnosed) {
  std::lock_guard<std::mutex> lock(mu);
  error = text;
  errorRun = run;
  why = diagnosed;
  currentPhase = installPhase::error;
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
  view.LogStart = logStart;
  view.LogEnd = log.size();
  view.From = std::clamp(from, logStart, view.LogEnd);
  view.LogPart = log.substr(view.From);
  view.Progress = progress;
  if (errorRun == run) view.Error = error;
  view.Diagnosis = why;
  if (urlRun == run) view.URL = url;
  return view;
}

void state::setDockerOk(bool ok) {
  std::lock_guard<std::mutex> lock(mu);
  dockerOk = ok;
}

installPhase state::phase() const {
  std::lock_guard<std::mutex> lock(mu);
  return currentPhase;
}
