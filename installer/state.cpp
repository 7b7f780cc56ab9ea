#include "state.h"

state st;

void state::appendLog(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu);
  fields.Log.reserve(fields.Log.size() + line.size() + 1);
  fields.Log += line;
  fields.Log += '\n';
}

void state::set(const std::string& phase) {
  std::lock_guard<std::mutex> lock(mu);
  fields.Phase = phase;
}

bool state::beginRun() {
  std::lock_guard<std::mutex> lock(mu);
  if (fields.Phase == "installing") return false;
  fields.Phase = "installing";
  return true;
}

stateView state::snapshot() const {
  std::lock_guard<std::mutex> lock(mu);
  return fields;
}

void state::setDockerOk(bool ok) {
  std::lock_guard<std::mutex> lock(mu);
  fields.DockerOk = ok;
}

void state::setURL(const std::string& url) {
  std::lock_guard<std::mutex> lock(mu);
  fields.URL = url;
}

void state::setError(const std::string& error) {
  std::lock_guard<std::mutex> lock(mu);
  fields.Error = error;
}
