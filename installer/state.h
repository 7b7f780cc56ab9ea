#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "failure_diagnosis.h"
#include "run_progress.h"

/// A plain copy of the installer state's data, taken at one instant.
struct stateView {
  bool DockerOk = false;
  std::string Phase;
  std::string Log;
  std::string URL;
  std::string Error;
};

/// A copy of what is known of the current install run, with the part of the
/// log asked for.
struct runView {
  int Run = 0;            ///< runs begun by this process; 0 before the first
  std::string Phase;
  size_t LogStart = 0;    ///< where the current run's log begins
  size_t From = 0;        ///< where LogPart begins
  size_t LogEnd = 0;      ///< the whole log's length
  std::string LogPart;    ///< the log from From to LogEnd
  runProgress Progress;
  std::string Error;      ///< this run's error text
  std::optional<diagnosis> Diagnosis;
  std::string URL;        ///< this run's address, once done
};

/// The one mutable record of the process: Docker availability, phase, log,
/// public address and error text, and the progress of the current run.
/// Every access goes through its lock, which no operation holds while
/// calling out of the state (the progress updates it applies are pure).
class state {
 public:
  /// Appends `line` and a newline to the log.
  void appendLog(const std::string& line);
  /// Appends `bytes` to the log as they stand (a command's output as it
  /// arrives; the step that streams it ends the entry with a newline).
  void appendLogBytes(std::string_view bytes);
  /// Moves to `phase` ("check", "installing", "done" or "error").
  void set(const std::string& phase);
  /// Starts an install run: moves to "installing", numbers the run, marks
  /// where its log begins and clears the previous run's progress — unless a
  /// run is already under way (the phase is "installing"), in which case
  /// nothing changes and false is returned.
  bool beginRun();
  /// A consistent copy of every field of the status document.
  stateView snapshot() const;
  /// The current run, with the log from byte `from` (clamped to the run's
  /// log) to its end.
  runView runSince(size_t from) const;

  void setDockerOk(bool ok);
  /// The phase alone.
  std::string phase() const;
  void setURL(const std::string& url);
  void setError(const std::string& error);
  /// Records the failure of the current run: the error text (also in the
  /// status document) and, when the failure was recognised, its diagnosis.
  void setRunFailure(const std::string& error, const std::optional<diagnosis>& why);

  /// Applies `change` to the current run's progress under the lock. The
  /// change must be quick and must not touch the state itself.
  template <typename F>
  void updateProgress(F&& change) {
    {
      std::lock_guard<std::mutex> lock(mu);
      change(run.Progress);
    }
    changed();
  }

  /// Calls `listener` after every change, on the thread that made it and
  /// with the state unlocked; an empty function stops the calls. The
  /// listener must be quick and must not touch the state.
  void onChange(std::function<void()> listener);

 private:
  mutable std::mutex mu;
  std::mutex listenerMu;  // guards `listener` alone
  std::function<void()> listener;
  void changed();
  stateView fields{false, "check", "", "", ""};
  runView run;
};

/// The installer state of this process; it lives as long as the process.
extern state st;
