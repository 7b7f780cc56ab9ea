// Compose's progress lines, read one by one into a run's progress: for any
// bytes, every line reads the same with a trailing carriage return or a
// terminal escape in front, an event names its subject, and after each line
// every service keeps its figures in order (bytes done within the bytes
// known, layers done within the layers seen, states from the documented
// lists) and the overall percentage lies in the band of the step under way.
//
// The input is the output itself (lines end at "\n"), as the installer
// reads it from "docker compose pull" and "docker compose up -d".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "compose_progress.h"
#include "fuzz_support.h"
#include "run_progress.h"
#include "run_progress_checks.h"

using namespace fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view output(reinterpret_cast<const char*>(data), size);
  runProgress run;
  run.setStep(runStep::files, stepState::done);
  run.setStep(runStep::download, stepState::running);
  unsigned lineNo = 0;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t nl = output.find('\n', pos);
    std::string_view line = output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? output.size() : nl + 1;

    composeEvent e = parseComposeLine(line);
    if (e.what != composeEvent::kind::none) check(!e.subject.empty(), "an event without a subject", line);
    check(parseComposeLine(std::string(line) + "\r") == e, "a trailing carriage return changes the reading", line);
    check(parseComposeLine("\x1b[2K" + std::string(line)) == e, "an escape in front changes the reading", line);

    run.apply(e);
    checkServices(run, line);
    checkPercent(run, line);
    // The same progress seen at another moment of the run: every combination
    // of the steps' states comes round every 256 lines.
    setSteps(run, (lineNo++ * 73u) % 256u);
    checkPercent(run, line);
    run.setStep(runStep::files, stepState::done);
    run.setStep(runStep::download, stepState::running);
    run.setStep(runStep::start, stepState::pending);
    run.setStep(runStep::ready, stepState::pending);
  }
  for (unsigned combination = 0; combination < 256; ++combination) {
    setSteps(run, combination);
    checkPercent(run, output.substr(0, 200));
  }
  return 0;
}
