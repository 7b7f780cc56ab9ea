// 10. What the real page asks of the installer while it follows a run: the
// page in headless Chromium (Debian's), opened while a run is under way,
// with Chromium's own network log (--log-net-log) recording every request
// it starts. Counted from that log, so nothing the benchmark asks itself is
// counted.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "figures.h"

extern char** environ;

namespace bench {
namespace {

constexpr double pullSeconds = 15;

struct request {
  double ms = 0;  // the network log's clock
  std::string path;
};

// The requests to `port` that Chromium started: the begin events of type
// URL_REQUEST_START_JOB, whose number the log's constants name.
std::vector<request> requestsInNetLog(const fs::path& file, int port) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<request> found;
  const std::string typeKey = "\"URL_REQUEST_START_JOB\":";
  size_t at = text.find(typeKey);
  if (at == std::string::npos) return found;
  std::string type = "\"type\":" + std::to_string(std::atol(text.c_str() + at + typeKey.size()));
  std::string origin = "\"url\":\"http://127.0.0.1:" + std::to_string(port);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t t = line.find(type);
    if (t == std::string::npos || (line[t + type.size()] != ',' && line[t + type.size()] != '}')) continue;
    if (line.find("\"phase\":1") == std::string::npos) continue;
    size_t u = line.find(origin);
    if (u == std::string::npos) continue;
    u += origin.size();
    std::string path = line.substr(u, line.find_first_of("?\"", u) - u);
    size_t time = line.find("\"time\":\"");
    found.push_back({time == std::string::npos ? 0 : std::atof(line.c_str() + time + 8), path});
  }
  return found;
}

// Chromium in a process group of its own, so that its helpers go with it.
pid_t startBrowser(const fs::path& dir, const std::string& url) {
  std::vector<std::string> argv = {"chromium",
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + (dir / "profile").string(),
                                   "--log-net-log=" + (dir / "netlog.json").string(),
                                   url};
  std::vector<char*> a;
  for (std::string& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir / "chromium.log").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawnp(&pid, a[0], &actions, &attr, a.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// SIGTERM lets Chromium close its network log; SIGKILL if it takes too long.
void stopBrowser(pid_t pid) {
  kill(-pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      kill(-pid, SIGKILL);  // helpers that outlived it
      return;
    }
    sleepSeconds(0.05);
  }
  kill(-pid, SIGKILL);
  reap(pid);
}

}  // namespace

void pageRequests(const paths& p, const fs::path& home, rows& out) {
  progress("10. the page's requests during a run whose pull takes " + fmt("%.0f s", pullSeconds) +
           ", in headless Chromium");
  const std::string label = "10. requests from the page during a run";
  fs::path dir = p.tmp / "chromium";
  std::error_code ec;
  fs::create_directories(dir, ec);
  installer inst;
  std::vector<std::string> env = installerEnv(
      p, home, {"BENCH_PULL_BYTES=0", "BENCH_PULL_MS=" + std::to_string(static_cast<long>(pullSeconds * 1000))});
  if (!startRetrying(inst, p, env)) {
    out.push_back({label, "installer did not start", "-", "-", "-", "-"});
    return;
  }
  httpClient control(inst.port);
  int accepted = control.request("POST", "/api/install", "{}");
  pid_t browser = accepted == 202 ? startBrowser(dir, "http://127.0.0.1:" + std::to_string(inst.port) + "/") : -1;
  if (browser < 0) {
    out.push_back({label, accepted == 202 ? "chromium did not start" : "install not accepted", "-", "-", "-", "-"});
    return;
  }
  std::string phase = waitForRunEnd(inst.port, 0.5, pullSeconds + 30);
  sleepSeconds(2.0);  // what the page does once it has seen the end
  stopBrowser(browser);
  std::vector<request> seen = requestsInNetLog(dir / "netlog.json", inst.port);
  if (phase != "done" || seen.empty()) {
    out.push_back({label, phase != "done" ? "run did not finish (phase " + phase + ")" : "no request in the network log",
                   "-", "-", "-", "-"});
    return;
  }
  // Per path, in order of first appearance; the routes asked again and
  // again are the page following the run.
  std::vector<std::pair<std::string, int>> counts;
  double firstMs = seen.front().ms, lastMs = seen.back().ms;
  for (const request& r : seen) {
    auto it = std::find_if(counts.begin(), counts.end(), [&](auto& c) { return c.first == r.path; });
    if (it == counts.end())
      counts.push_back({r.path, 1});
    else
      ++it->second;
  }
  std::string perPath, rate = "-";
  int streams = 0, repeated = 0;
  for (const auto& [path, n] : counts) {
    perPath += (perPath.empty() ? "" : ", ") + path + " ×" + std::to_string(n);
    if (path == "/api/events") {
      streams = n;
    } else if (path.starts_with("/api/") && n > 2) {
      // A route asked again and again: how often, from its first to its last.
      repeated += n;
      std::vector<double> at;
      for (const request& r : seen)
        if (r.path == path) at.push_back(r.ms);
      rate = path + " every " + fmt("%.2f s", (at.back() - at.front()) / 1000 / (n - 1));
    }
  }
  double span = (lastMs - firstMs) / 1000;
  std::string measured = std::to_string(seen.size()) + " requests in " + fmt("%.1f s", span) + ": " + perPath + "; " +
                         std::to_string(streams) + " event stream" + (streams == 1 ? "" : "s");
  out.push_back({label, measured,
                 "a run whose pull takes " + fmt("%.0f s", pullSeconds),
                 rate, "one open stream", verdict(streams == 1 && repeated == 0)});
}

}  // namespace bench
