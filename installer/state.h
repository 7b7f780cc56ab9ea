#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "failure_diagnosis.h"
#include "run_action.h"
#include "run_outcome.h"
#include "run_progress.h"

/// Where the installer stands: checking Docker before any run, a run under
/// way (named "installing" whatever its action, as the status document
/// has always said), or after a run that ended well (done) or badly (error).
enum class installPhase { check, installing, done, error };

/// A plain copy of the installer state's data, taken at one instant.
struct stateView {
  bool DockerOk = false;
  installPhase Phase = installPhase::check;
  std::string Log;
  std::string URL;    ///< the address of the last run that ended well
  std::string Error;  ///< the error of the last run that ended badly
};

/// A copy of what is known of the current run, with the part of the log
/// asked for.
struct runView {
  int Run = 0;            ///< runs begun by this process; 0 before the first
  installPhase Phase = installPhase::check;
  runAction Action = runAction::install;
  bool RolledBack = false;  ///< an update that failed and brought the previous version back
  std::optional<runOutcome> Outcome;  ///< what the run ended as; none while under way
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
/// The phase changes here alone, and only as a run begins and ends. Every
/// access goes through its lock, which no operation holds while calling out
/// of the state (the progress updates it applies are pure).
class state {
 public:
  /// Appends `line` and a newline to the log.
  void appendLog(const std::string& line);
  /// Appends `bytes` to the log as they stand (a command's output as it
  /// arrives; the step that streams it ends the entry with a newline).
  void appendLogBytes(std::string_view bytes);
  /// Whether a run could begin, and if not, which one is under way.
  struct runStart {
    bool begun = false;
    runAction running = runAction::install;  ///< the run under way, when not begun
  };
  /// Starts a run of `action` through `steps`: moves to installing, numbers
  /// the run, marks where its log begins and replaces the previous run's
  /// progress — unless a run is already under way, in which case nothing
  /// changes and the answer names it.
  runStart beginRun(runAction action, std::vector<runStep> steps);
  /// An install run with the install's steps.
  bool beginRun() { return beginRun(runAction::install, installSteps).begun; }
  /// Marks the current run (an update) as having brought the previous
  /// version back.
  void markRolledBack();
  /// Ends the current run well: its address, its outcome (by default the
  /// one its action ends well with, doneOutcome), every step still pending
  /// skipped, and the phase done, at once.
  void finishRun(const std::string& url, std::optional<runOutcome> outcome = std::nullopt);
  /// Ends the current run badly: its error (also in the status document)
  /// and, when the failure was recognised, its diagnosis, and the phase
  /// error, at once. The outcome is rolledBack once markRolledBack was
  /// called, rollbackFailed when the step rollback failed, else failed.
  void failRun(const std::string& error, const std::optional<diagnosis>& why);
  /// A consistent copy of every field of the status document.
  stateView snapshot() const;
  /// The current run, with the log from byte `from` (clamped to the run's
  /// log) to its end.
  runView runSince(size_t from) const;

  void setDockerOk(bool ok);
  /// The phase alone.
  installPhase phase() const;

  /// Applies `change` to the current run's progress under the lock. The
  /// change must be quick and must not touch the state itself.
  template <typename F>
  void updateProgress(F&& apply) {
    change([&] { apply(progress); });
  }

  /// Calls `listener` after every change, on the thread that made it and
  /// with the state unlocked; an empty function stops the calls. The
  /// listener must be quick and must not touch the state.
  void onChange(std::function<void()> listener);

 private:
  mutable std::mutex mu;
  std::mutex listenerMu;  // guards `listener` alone
  std::function<void()> listener;
  /// Runs `edit` under the lock, then tells the listener.
  template <typename F>
  void change(F&& edit) {
    {
      std::lock_guard<std::mutex> lock(mu);
      edit();
    }
    changed();
  }
  void changed();
  bool dockerOk = false;
  installPhase currentPhase = installPhase::check;
  std::string log;
  // The address and the error are kept once each, with the run they
  // belong to: the status document shows the last of each, the current
  // run's view only its own.
  std::string url;
  int urlRun = -1;
  std::string error;
  int errorRun = -1;
  // The current run.
  int run = 0;
  runAction action = runAction::install;
  bool rolledBack = false;
  std::optional<runOutcome> outcome;
  size_t logStart = 0;
  runProgress progress;
  std::optional<diagnosis> why;
};
