#include "state.h"

#include <algorithm>

state st;

void state::appendLog(const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(mu);
    fields.Log.reserve(fields.Log.size() + line.size() + 1);
    fields.Log += line;
    fields.Log += '\n';
  }
  changed();
}

void state::appendLogBytes(std::string_view bytes) {
  {
    std::lock_guard<std::mutex> lock(mu);
    fields.Log.append(bytes);
  }
  changed();
}

void state::set(const std::string& phase) {
  {
    std::lock_guard<std::mutex> lock(mu);
    fields.Phase = phase;
  }
  changed();
}

bool state::beginRun() {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (fields.Phase == "installing") return false;
    fields.Phase = "installing";
    runView next;
    next.Run = run.Run + 1;
    next.LogStart = fields.Log.size();
    run = std::move(next);
  }
  changed();
  return true;
}

stateView state::snapshot() const {
  std::lock_guard<std::mutex> lock(mu);
  return fields;
}

runView state::runSince(size_t from) const {
  std::lock_guard<std::mutex> lock(mu);
  runView view;
  view.Run = run.Run;
  view.Phase = fields.Phase;
  view.LogStart = run.LogStart;
  view.LogEnd = fields.Log.size();
  view.From = std::clamp(from, run.LogStart, view.LogEnd);
  view.LogPart = fields.Log.substr(view.From);
  view.Progress = run.Progress;
  view.Error = run.Error;
  view.Diagnosis = run.Diagnosis;
  view.URL = run.URL;
  return view;
}

void state::setDockerOk(bool ok) {
  {
    std::lock_guard<std::mutex> lock(mu);
    fields.DockerOk = ok;
  }
  changed();
}

std::string state::phase() const {
  std::lock_guard<std::mutex> lock(mu);
  return fields.Phase;
}

void state::setURL(const std::string& url) {
  {
    std::lock_guard<std::mutex> lock(mu);
    fields.URL = url;
    run.URL = url;
  }
  changed();
}

void state::setError(const std::string& error) {
  {
    std::lock_guard<std::mutex> lock(mu);
    fields.Error = error;
    run.Error = error;
  }
  changed();
}

void state::setRunFailure(const std::string& error, const std::optional<diagnosis>& why) {
  {
    std::lock_guard<std::mutex> lock(mu);
    fields.Error = error;
    run.Error = error;
    run.Diagnosis = why;
  }
  changed();
}

void state::onChange(std::function<void()> l) {
  std::lock_guard<std::mutex> lock(listenerMu);
  listener = std::move(l);
}

void state::changed() {
  std::lock_guard<std::mutex> lock(listenerMu);
  if (listener) listener();
}
