#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compose_progress.h"
#include "compose_ps.h"

/// The steps a run may take. An install takes files, download, start and
/// ready; the other actions take their own list (see runSteps in
/// run_action.h), so a step's name means the same thing in every run.
enum class runStep {
  files,     ///< write the stack definition, the proxy configuration, .env
  download,  ///< pull the images
  start,     ///< create and start the containers
  ready,     ///< wait until every service runs and passes its healthcheck
  stop,      ///< stop the containers
  backup,    ///< write a backup file
  verify,    ///< check a backup file against its manifest
  restore,   ///< put a backup's database and certificate authority back
  rollback,  ///< bring the previous version back after a failed update
  remove,    ///< remove containers and network (and data or images when asked)
};
/// Where a step stands. A step is skipped when the run ended well without
/// it: an update that found nothing new starts nothing.
enum class stepState { pending, running, done, failed, skipped };

/// A run's step and where it stands.
struct stepProgress {
  runStep step;
  stepState state = stepState::pending;
};

/// The steps of an install, in order.
inline const std::vector<runStep> installSteps = {runStep::files, runStep::download, runStep::start, runStep::ready};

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

/// The bytes of a download, over the layers whose size is known so far.
struct downloadBytes {
  uint64_t done = 0;
  uint64_t known = 0;  ///< 0 while no layer's size is known
  bool operator==(const downloadBytes&) const = default;
};

/// The structured view of one install run: its steps and, per service, the
/// download and the start-up. Fed with Compose's progress events and with
/// ps answers; pure (no I/O, no lock: the installer state guards it).
class runProgress {
 public:
  /// A run of `steps`, in their order, with the stack's services in their
  /// order (stackServices).
  explicit runProgress(std::vector<runStep> steps = installSteps);

  /// Moves `step` to `st`; a step the run did not list (a rollback the run
  /// turned to) is added at the end.
  void setStep(runStep step, stepState st);
  /// Where `step` stands; pending when the run does not list it.
  stepState stepOf(runStep step) const;
  /// The run's steps in their order.
  const std::vector<stepProgress>& steps() const { return stepList; }
  /// The step that failed, if any.
  std::optional<runStep> failedStep() const;
  /// Marks every step still pending as skipped: the run ended well with
  /// nothing left for them to do.
  void skipPending();

  /// Applies one event of the pull or up output. Services are named by
  /// service or, as Compose 5 does, by image reference ("postgres:16",
  /// "caddy:2-alpine", "…-backend:TAG", "…-frontend:TAG"); containers by
  /// their name ("vemra-backend-1").
  ///
  /// A layer belongs to the service whose pull was the only one under way
  /// when the layer first appeared (a pull is under way from "Pulling" to
  /// "Pulled", "Skipped" or a failure). A layer first seen while several
  /// pulls are under way (Compose pulls in parallel) belongs to none: it
  /// counts only towards the overall figure behind percent(). A service's
  /// bytes are the sums over its layers whose size is known; its layersDone
  /// counts the layers pulled and extracted ("Pull complete", "Already
  /// exists", or its pull ending as "Pulled": Compose 5.0.0 never says a
  /// layer is complete). Its download state goes waiting -> pulling ->
  /// downloading (once one of its layers moves) -> pulled | skipped |
  /// failed.
  ///
  /// Container events: "Created" -> created, "Started" -> started,
  /// "Running" -> running, "Healthy" -> healthy (and health healthy),
  /// "Exited"/"Stopped" -> exited; "Waiting" and "Error" (said of a
  /// dependency) change nothing.
  void apply(const composeEvent& event);
  /// Applies a usable ps answer: each container's state (running,
  /// restarting, exited for exited/dead/removing, created; running shows as
  /// healthy or unhealthy when its health says so) and health. A service
  /// the answer does not list has no container. An unusable answer changes
  /// nothing.
  void applyPs(const psAnswer& answer);

  const std::vector<serviceProgress>& services() const { return svc; }
  /// The services that are not yet up (running, and healthy where they have
  /// a healthcheck), in the stack's order. A service has a healthcheck when
  /// its health is known (from ps, or a "Healthy" event); "started" from the
  /// up output alone is not yet running.
  std::vector<std::string> waitingFor() const;
  /// An overall percentage, when it can be computed honestly. Each step owns
  /// a band in proportion to its weight (files 5, download 70, start 15,
  /// ready 10, backup and restore 30, the others 10), so an install's bands
  /// are files 0-5, download 5-75, start 75-90, ready 90-100. Steps done
  /// count in full; a pending or failed step (after the done ones) gives the
  /// start of its band; a running step gives the start of its band plus its
  /// share by:
  ///  - files: nothing (it is short);
  ///  - download: bytes downloaded over bytes to download, over every layer
  ///    seen (attributed or not), only once every service's pull has
  ///    started or ended and every layer seen has a known size (or is
  ///    downloaded already); otherwise nullopt;
  ///  - start: containers started (or further) over the four services;
  ///  - ready: services up (not in waitingFor()) over the four services;
  ///  - any other step: nothing.
  /// A step under way stays below the end of its band; 100 only once the
  /// ready step is done. The figure may go back during the download when
  /// new layers appear.
  std::optional<int> percent() const;
  /// The bytes downloaded over the bytes known to download, summed over
  /// every layer seen (attributed or not) whose size is known. It tells the
  /// download's share while percent() cannot be told yet: some pull has not
  /// begun, or some layer's size is still unknown.
  downloadBytes downloadSoFar() const;

 private:
  // Left to the implementation.
  struct layer {
    std::string id;
    int owner = -1;  ///< index into svc, -1 when it cannot be told
    uint64_t current = 0, total = 0;
    bool downloaded = false;  ///< download complete (or never needed)
    bool done = false;        ///< pulled and extracted, or already there
  };
  std::vector<serviceProgress> svc;
  std::vector<layer> layers;
  std::vector<int> pulling;  ///< services whose pull is under way
  std::vector<stepProgress> stepList;
  int serviceIndex(std::string_view nameOrImage) const;
  void applyLayer(const composeEvent& event);
  void finishLayers(int service);
  void recount(int service);
  std::optional<double> downloadFraction() const;
};

/// "files", "download", "start", "ready", "stop", "backup", "verify",
/// "restore", "rollback", "remove".
const char* stepId(runStep step);
/// The step as the page names it, in Italian: "Download delle immagini".
const char* stepLabel(runStep step);
/// "pending", "running", "done", "failed", "skipped".
const char* stepStateName(stepState st);
