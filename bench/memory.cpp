// 4. Memory: idle after the page and a status request, the peak during a
// run whose pull writes a large log, and what stays once the requests end.
#include <signal.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "figures.h"

namespace bench {
namespace {

// The largest resident size seen while `run` runs, sampled every 10 ms.
class rssSampler {
 public:
  explicit rssSampler(pid_t pid) : pid(pid), worker([this] { loop(); }) {}
  ~rssSampler() { finish(); }
  double finish() {
    done = true;
    if (worker.joinable()) worker.join();
    return maxKiB;
  }

 private:
  pid_t pid;
  std::atomic<bool> done{false};
  double maxKiB = 0;
  std::thread worker;
  void loop() {
    while (!done) {
      maxKiB = std::max(maxKiB, readMemory(pid).nowKiB);
      sleepSeconds(0.01);
    }
  }
};
// The shared libraries the executable loads (ldd), and whether one of them
// is a TLS or compression library, which the installer has no use for.
void linkedLibraries(const std::string& executable, rows& out) {
  const std::string label = "4. libraries linked (ldd)";
  auto listing = runTool({"ldd", executable});
  if (!listing) {
    out.push_back({label, "ldd failed", "-", "-", "-", "-"});
    return;
  }
  std::string names, unwanted;
  std::istringstream lines(*listing);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string name;
    words >> name;
    if (name.empty() || name.starts_with("linux-vdso") || name.find("ld-linux") != std::string::npos) continue;
    name = name.substr(name.rfind('/') + 1);
    name = name.substr(0, name.find(".so"));
    names += (names.empty() ? "" : ", ") + name;
    for (const char* bad : {"libssl", "libcrypto", "libgnutls", "libnettle", "libz", "libbrotli", "libzstd", "liblzma",
                            "libbz2"})
      if (name == bad || name.starts_with(std::string(bad) + "enc") || name.starts_with(std::string(bad) + "dec") ||
          name.starts_with(std::string(bad) + "common"))
        unwanted += (unwanted.empty() ? "" : ", ") + name;
  }
  out.push_back({label, names, unwanted.empty() ? "no TLS or compression library" : "TLS/compression: " + unwanted,
                 "-", "no TLS or compression library", verdict(unwanted.empty())});
}

}  // namespace

void memoryFigures(const paths& p, const fs::path& home, double logMiB, rows& out) {
  progress("4. memory, idle and with a " + fmt("%.0f", logMiB) + " MB pull log");
  const double logKiB = logMiB * 1024;
  installer inst;
  std::vector<std::string> env = installerEnv(
      p, home, {"BENCH_PULL_BYTES=" + std::to_string(static_cast<long>(logKiB * 1024)), "BENCH_PULL_MS=3000"});
  if (!startRetrying(inst, p, env)) {
    out.push_back({"4. memory", "installer did not start", "-", "-", "-", "-"});
    return;
  }
  {
    // What a browser does first: the page, then the status.
    httpClient client(inst.port);
    client.request("GET", "/");
    client.request("GET", "/api/status");
  }
  sleepSeconds(0.5);
  memory idle = readMemory(inst.pid);
  std::string floor = "-";
  if (!p.emptyWithLibs.empty()) {
    // The same libraries in a program that does nothing but wait.
    if (auto c = spawnChild({p.emptyWithLibs, "wait"}, env, false)) {
      sleepSeconds(0.3);
      floor = "empty program linked like it " + mb(readMemory(c->pid).peakKiB);
      kill(c->pid, SIGTERM);
      reap(c->pid);
    }
  }
  out.push_back({"4. peak RSS idle (after page + status)", mb(idle.peakKiB) + " (" + mb(idle.privateKiB) + " private)",
                 floor, "-", "≤ 4 MB", verdict(idle.peakKiB <= 4 * 1024)});
  linkedLibraries(p.installer, out);

  // The run: the pull prints its output over 3 s; the page polls every 1.5 s
  // and goes on polling a little after the run ends.
  bool peakReset = resetPeak(inst.pid);
  rssSampler sampler(inst.pid);
  httpClient client(inst.port);
  int accepted = client.request("POST", "/api/install", "{}");
  std::string body;
  std::string phase = "installing";
  int pollsAfter = 0, polls = 0;
  auto runStart = steady::now();
  while (accepted == 202 && pollsAfter < 3 && secondsSince(runStart) < 60) {
    sleepSeconds(1.5);
    if (client.request("GET", "/api/status", {}, &body) != 200) break;
    ++polls;
    size_t at = body.find("\"phase\":\"");
    phase = at == std::string::npos ? "?" : body.substr(at + 9, body.find('"', at + 9) - at - 9);
    if (phase != "installing") ++pollsAfter;
  }
  double sampledKiB = sampler.finish();
  memory during = readMemory(inst.pid);
  double duringKiB = peakReset ? during.peakKiB : sampledKiB;
  double docKiB = static_cast<double>(body.size()) / 1024;
  if (accepted != 202 || phase != "done") {
    out.push_back({"4. peak RSS during run + status polls",
                   "run did not finish (answer " + std::to_string(accepted) + ", phase " + phase + ")", "-", "-", "-",
                   "-"});
    return;
  }
  double multiple = (duringKiB - idle.nowKiB) / logKiB;
  out.push_back({"4. peak RSS during run + status polls", mb(duringKiB) + " (" + std::to_string(polls) + " polls)",
                 "log " + mb(logKiB) + " (status doc " + mb(docKiB) + ")", fmt("%.1f× log", multiple),
                 "small multiple (≤ 4×)", verdict(multiple <= 4)});

  // Status latency with the whole log in every answer.
  std::vector<double> latency;
  resetPeak(inst.pid);
  for (int i = 0; i < 10; ++i) {
    auto t0 = steady::now();
    if (client.request("GET", "/api/status", {}, &body) != 200) break;
    latency.push_back(secondsSince(t0));
  }
  memory back = readMemory(inst.pid);
  out.push_back({"4. GET /api/status with the log", ms(median(latency)) + ", p99 " + ms(percentile(latency, 0.99)),
                 "peak RSS in 10 back-to-back " + mb(back.peakKiB), "-", "-", "-"});

  client.disconnect();
  body.clear();
  body.shrink_to_fit();
  sleepSeconds(1.0);
  memory after = readMemory(inst.pid);
  double kept = after.nowKiB - idle.nowKiB - logKiB;
  out.push_back({"4. RSS after the requests end", mb(after.nowKiB), "idle " + mb(idle.nowKiB) + " + log " + mb(logKiB),
                 fmt("%+.1f MB kept", kept / 1024), "nothing beyond the log (≤ +2 MB)", verdict(kept <= 2 * 1024)});
}

}  // namespace bench
