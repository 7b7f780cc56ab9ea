#pragma once

// What every run's progress keeps to, whatever it was fed: checks shared by
// the fuzz targets of Compose's progress lines and of its ps answers.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "run_progress.h"

namespace fuzzing {

inline constexpr runStep allSteps[] = {runStep::files, runStep::download, runStep::start, runStep::ready};
inline constexpr stepState allStates[] = {stepState::pending, stepState::running, stepState::done, stepState::failed};
inline const char* const expectedServices[] = {"postgres", "backend", "frontend", "reverse-proxy"};

inline bool oneOf(const std::string& s, std::initializer_list<std::string_view> values) {
  for (std::string_view v : values)
    if (s == v) return true;
  return false;
}

// The steps' states as four base-4 digits of `combination` (0..255).
inline void setSteps(runProgress& run, unsigned combination) {
  for (runStep step : allSteps) {
    run.setStep(step, allStates[combination % 4]);
    combination /= 4;
  }
}

// The percentage lies in the band of the first step that is not done: its
// start when that step is pending or failed, below its end while it runs
// (only the download may have no figure), 100 once every step is done.
inline void checkPercent(const runProgress& run, std::string_view line) {
  static constexpr int base[4] = {0, 5, 75, 90};
  static constexpr int end[4] = {5, 75, 90, 100};
  std::optional<int> p = run.percent();
  for (int i = 0; i < 4; ++i) {
    stepState st = run.stepOf(allSteps[i]);
    if (st == stepState::done) continue;
    if (st != stepState::running) {
      check(p == base[i], "a pending or failed step does not give the start of its band", line);
      return;
    }
    if (!p) {
      check(allSteps[i] == runStep::download, "no percentage while a step other than the download runs", line);
      return;
    }
    check(*p >= base[i] && *p < end[i], "the percentage is outside the band of the step under way", line);
    if (allSteps[i] == runStep::files) check(*p == base[i], "the files step shows a share", line);
    return;
  }
  check(p == 100, "every step done but the percentage is not 100", line);
}

inline void checkServices(const runProgress& run, std::string_view line) {
  const auto& services = run.services();
  check(services.size() == 4, "the run does not have the four services", line);
  for (size_t i = 0; i < services.size(); ++i) {
    const serviceProgress& s = services[i];
    check(s.name == expectedServices[i], "the services are not postgres, backend, frontend, reverse-proxy", line);
    if (s.bytesTotal > 0) check(s.bytesDone <= s.bytesTotal, "a service has more bytes done than in total", line);
    else check(s.bytesDone == 0, "a service has bytes done but no layer of known size", line);
    check(s.layersDone >= 0 && s.layersDone <= s.layersSeen, "a service has more layers done than seen", line);
    check(oneOf(s.downloadState, {"waiting", "pulling", "downloading", "pulled", "skipped", "failed"}),
          "a download state outside the documented list", s.downloadState);
    check(oneOf(s.container, {"", "created", "started", "running", "healthy", "restarting", "exited", "unhealthy"}),
          "a container state outside the documented list", s.container);
    check(oneOf(s.health, {"", "starting", "healthy", "unhealthy"}), "a health outside the documented list", s.health);
  }
  // waitingFor() names only the stack's services, in the stack's order.
  size_t next = 0;
  for (const std::string& name : run.waitingFor()) {
    while (next < 4 && name != expectedServices[next]) ++next;
    check(next < 4, "waitingFor() names something else, or out of order", name);
    ++next;
  }
}


}  // namespace fuzzing
