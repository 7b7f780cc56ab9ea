// 7. Docker processes a polling page makes the installer start during a
// run. The stand-in docker writes one line per call to a file; the run's
// own steps (compose pull, up, ps, logs) are told apart by their arguments.
#include <fstream>

#include "figures.h"

namespace bench {
namespace {

bool runStep(const std::string& call) {
  for (const char* step : {"docker compose pull", "docker compose up", "docker compose ps", "docker compose logs"})
    if (call.rfind(step, 0) == 0) return true;
  return false;
}

std::vector<std::string> readCalls(const fs::path& file) {
  std::vector<std::string> calls;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) calls.push_back(line);
  return calls;
}

}  // namespace

void dockerPerPoll(const paths& p, const fs::path& home, double pullSeconds, rows& out) {
  progress("7. docker processes while a page polls during a run whose pull takes " + fmt("%.0f s", pullSeconds));
  fs::path callsFile = p.tmp / "docker-calls.txt";
  std::error_code ec;
  fs::remove(callsFile, ec);
  installer inst;
  std::vector<std::string> env =
      installerEnv(p, home,
                   {"BENCH_PULL_BYTES=0", "BENCH_PULL_MS=" + std::to_string(static_cast<long>(pullSeconds * 1000)),
                    "BENCH_CALLS=" + callsFile.string()});
  const std::string label = "7. docker processes per minute, page polling during a run";
  if (!startRetrying(inst, p, env)) {
    out.push_back({label, "installer did not start", "-", "-", "-", "-"});
    return;
  }
  httpClient client(inst.port);
  int accepted = client.request("POST", "/api/install", "{}");
  // What the installer started before the run began (its start-up probe)
  // is not the page's doing.
  size_t before = readCalls(callsFile).size();
  auto t0 = steady::now();
  std::string phase = "installing", body;
  long from = 0;
  int polls = 0;
  while (accepted == 202 && phase == "installing" && secondsSince(t0) < pullSeconds + 30) {
    sleepSeconds(1.5);
    if (client.request("GET", "/api/status", {}, &body) != 200) break;
    phase = jsonString(body, "phase");
    if (client.request("GET", "/api/progress?from=" + std::to_string(from), {}, &body) == 200) {
      long logEnd = jsonNumber(body, "logEnd");
      if (logEnd >= 0) from = logEnd;
    }
    ++polls;
  }
  double seconds = secondsSince(t0);
  if (accepted != 202 || phase != "done") {
    out.push_back({label, "run did not finish (answer " + std::to_string(accepted) + ", phase " + phase + ")", "-", "-",
                   "-", "-"});
    return;
  }
  std::vector<std::string> calls = readCalls(callsFile);
  int own = 0, extra = 0;
  std::string example;
  for (size_t i = before; i < calls.size(); ++i) {
    if (calls[i].rfind("docker ", 0) != 0) continue;  // xdg-open: the browser, at the end
    if (runStep(calls[i])) {
      ++own;
    } else {
      ++extra;
      example = calls[i];
    }
  }
  double perMinute = extra * 60.0 / seconds;
  out.push_back({label,
                 fmt("%.1f", perMinute) + " (" + std::to_string(extra) + " in " + fmt("%.0f s", seconds) + ", " +
                     std::to_string(polls) + " polls of status + progress" +
                     (example.empty() ? "" : "; «" + example + "»") + ")",
                 "the run's own steps: " + std::to_string(own) + " docker processes", "-", "0 once a run has begun",
                 verdict(extra == 0)});
}

}  // namespace bench
