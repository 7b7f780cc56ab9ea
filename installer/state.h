#pragma once

#include <mutex>
#include <string>

/// A plain copy of the installer state's data, taken at one instant.
struct stateView {
  bool DockerOk = false;
  std::string Phase;
  std::string Log;
  std::string URL;
  std::string Error;
};

/// The one mutable record of the process: Docker availability, phase, log,
/// public address and error text. Every access goes through its lock, which no
/// operation holds while calling another.
class state {
 public:
  /// Appends `line` and a newline to the log.
  void appendLog(const std::string& line);
  /// Moves to `phase` ("check", "installing", "done" or "error").
  void set(const std::string& phase);
  /// Starts an install run: moves to "installing" unless a run is already
  /// under way (the phase is "installing"), in which case nothing changes
  /// and false is returned.
  bool beginRun();
  /// A consistent copy of every field.
  stateView snapshot() const;

  void setDockerOk(bool ok);
  void setURL(const std::string& url);
  void setError(const std::string& error);

 private:
  mutable std::mutex mu;
  stateView fields{false, "check", "", "", ""};
};

/// The installer state of this process; it lives as long as the process.
extern state st;
