#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compose_progress.h"
#include "compose_ps.h"

/// The four steps of an install run, in order.
enum class runStep { files, download, start, ready };
enum class stepState { pending, running, done, failed };

/// What is known of one service of the stack during a run.
struct serviceProgress {
  std::string name;
  /// waiting, pulling, downloading, pulled, skipped, failed
  std::string downloadState = "waiting";
  uint64_t bytesDone = 0;   ///< over the layers whose size is known
  uint64_t bytesTotal = 0;  ///< 0 while unknown
  int layersDone = 0;
  int layersSeen = 0;
  /// "", created, started, running, healthy, restarting, exited, unhealthy
  std::string container;
  /// "", starting, healthy, unhealthy
  std::string health;
};

/// The structured view of one install run: its steps and, per service, the
/// download and the start-up. Fed with Compose's progress events and with
/// ps answers; pure (no I/O, no lock: the installer state guards it).
class runProgress {
 public:
  /// The stack's services in their order: postgres, backend, frontend,
  /// reverse-proxy.
  runProgress();

  void setStep(runStep step, stepState st);
  stepState stepOf(runStep step) const;
  /// The step that failed, if any.
  std::optional<runStep> failedStep() const;

  /// Applies one event of the pull or up output. Layer ids are attributed
  /// to the service whose pull started most recently before the layer first
  /// appeared; a layer seen while several pulls are under way counts only
  /// towards the overall figure.
  void apply(const composeEvent& event);
  /// Applies a ps answer: each container's state and health.
  void applyPs(const psAnswer& answer);

  const std::vector<serviceProgress>& services() const { return svc; }
  /// The services that are not yet up (running, and healthy where they have
  /// a healthcheck), in the stack's order.
  std::vector<std::string> waitingFor() const;
  /// An overall percentage, when it can be computed honestly; nullopt while
  /// the download's size is not known.
  std::optional<int> percent() const;

 private:
  // Left to the implementation.
  struct layer {
    std::string id;
    int owner = -1;  ///< index into svc, -1 when it cannot be told
    uint64_t current = 0, total = 0;
    bool done = false;
  };
  std::vector<serviceProgress> svc;
  std::vector<layer> layers;
  std::vector<int> pulling;  ///< services whose pull is under way
  stepState steps[4] = {stepState::pending, stepState::pending, stepState::pending, stepState::pending};
  int serviceIndex(std::string_view nameOrImage) const;
};

/// "files", "download", "start", "ready".
const char* stepId(runStep step);
/// "pending", "running", "done", "failed".
const char* stepStateName(stepState st);
