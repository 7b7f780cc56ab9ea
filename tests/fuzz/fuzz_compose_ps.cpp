// "docker compose ps --format json" answers and what a run's progress makes
// of them: for any bytes, reading never throws; blank output is usable and
// lists no container; an unusable answer lists none and changes nothing;
// a usable one lists, in order, the containers a plain reading of the JSON
// finds (one value, else one value per line; each an object with a string
// "State", or an array of those); and once applied every service's states
// come from the documented lists, waitingFor() names only the stack's
// services and the percentage stays in the ready step's band.
//
// The input is the answer itself.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compose_ps.h"
#include "fuzz_support.h"
#include "run_progress.h"
#include "run_progress_checks.h"

using namespace fuzzing;

namespace {

using json = nlohmann::json;

struct listed {
  std::string state, service, name;
};

std::string stringOr(const json& o, const char* member) {
  auto it = o.find(member);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

bool addContainers(const json& v, std::vector<listed>& out) {
  auto one = [&](const json& o) {
    if (!o.is_object() || !o.contains("State") || !o["State"].is_string()) return false;
    out.push_back({o["State"].get<std::string>(), stringOr(o, "Service"), stringOr(o, "Name")});
    return true;
  };
  if (!v.is_array()) return one(v);
  for (const json& o : v)
    if (!one(o)) return false;
  return true;
}

// The containers of the answer, or nullopt when it is not usable.
std::optional<std::vector<listed>> plainReading(std::string_view output) {
  std::vector<listed> out;
  if (output.find_first_not_of(" \t\r\n") == std::string_view::npos) return out;
  json whole = json::parse(output, nullptr, false);
  if (!whole.is_discarded()) return addContainers(whole, out) ? std::optional(out) : std::nullopt;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t nl = output.find('\n', pos);
    std::string_view line = output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? output.size() : nl + 1;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    json v = json::parse(line, nullptr, false);
    if (v.is_discarded() || !addContainers(v, out)) return std::nullopt;
  }
  return out;
}

// A run whose stack was up and healthy, now waiting for it again.
runProgress healthyRun() {
  psAnswer healthy{true, {}};
  for (const char* name : expectedServices) {
    containerStatus c;
    c.Service = name;
    c.Name = std::string("vemra-") + name + "-1";
    c.State = "running";
    c.Health = "healthy";
    healthy.containers.push_back(c);
  }
  runProgress run;
  for (runStep step : allSteps) run.setStep(step, stepState::done);
  run.applyPs(healthy);
  run.setStep(runStep::ready, stepState::running);
  return run;
}

bool sameServices(const std::vector<serviceProgress>& a, const std::vector<serviceProgress>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].container != b[i].container || a[i].health != b[i].health ||
        a[i].downloadState != b[i].downloadState)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view output(reinterpret_cast<const char*>(data), size);
  psAnswer answer = parseComposePs(output);

  std::optional<std::vector<listed>> expected = plainReading(output);
  check(answer.usable == expected.has_value(), answer.usable ? "an answer is usable that a plain reading refuses"
                                                             : "an answer is unusable that a plain reading accepts",
        output);
  if (!answer.usable) {
    check(answer.containers.empty(), "an unusable answer lists containers", output);
  } else {
    check(answer.containers.size() == expected->size(), "another number of containers than a plain reading", output);
    for (size_t i = 0; i < answer.containers.size(); ++i) {
      const containerStatus& c = answer.containers[i];
      const listed& e = (*expected)[i];
      check(c.State == e.state && c.Service == e.service && c.Name == e.name,
            "a container's State, Service or Name differs from a plain reading", output);
    }
  }

  runProgress run = healthyRun();
  std::vector<serviceProgress> before = run.services();
  run.applyPs(answer);
  checkServices(run, output);
  checkPercent(run, output);
  if (!answer.usable) {
    check(sameServices(run.services(), before), "an unusable answer changed the run", output);
  } else if (answer.containers.empty()) {
    for (const serviceProgress& s : run.services())
      check(s.container.empty() && s.health.empty(), "a service keeps a container the answer does not list", output);
    check(run.waitingFor().size() == 4, "services without a container are not waited for", output);
  }
  return 0;
}
