// 2. Throughput: wrk against the installer's page and status, and against
// nginx serving the same page, interleaved so that background load hits all
// three alike. wrk keeps its connections alive (HTTP/1.1) for as long as a
// server does, and opens a new one when a server closes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "figures.h"

extern char** environ;

namespace bench {
namespace {

struct wrkResult {
  bool ran = false;
  double rps = 0;
  double maxLatency = 0;  // seconds
  double p99 = 0;         // seconds
  long errors = 0;        // socket errors, timeouts and non-2xx answers
  long timeouts = 0;
};

// wrk prints durations as 812.00us, 1.23ms, 2.00s or 1.50m.
double wrkDuration(const std::string& text) {
  double v = std::atof(text.c_str());
  if (text.ends_with("us")) return v * 1e-6;
  if (text.ends_with("ms")) return v * 1e-3;
  if (text.ends_with("m")) return v * 60;
  return v;
}

wrkResult runWrk(int port, const std::string& path, int connections, double seconds) {
  wrkResult r;
  int threads = std::min(connections, 2);
  auto out =
      runTool({"wrk", "-t", std::to_string(threads), "-c", std::to_string(connections), "-d", fmt("%.0fs", seconds),
               "--timeout", "2s", "--latency", "http://127.0.0.1:" + std::to_string(port) + path});
  if (!out) return r;
  std::istringstream lines(*out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "Latency" && line.find("Distribution") == std::string::npos) {
      std::string avg, stdev, max;
      words >> avg >> stdev >> max;
      r.maxLatency = wrkDuration(max);
    } else if (first == "99%") {
      std::string v;
      words >> v;
      r.p99 = wrkDuration(v);
    } else if (first == "Requests/sec:") {
      words >> r.rps;
      r.ran = true;
    } else if (first == "Socket") {
      // Socket errors: connect 0, read 0, write 0, timeout 0
      std::string word;
      long n;
      while (words >> word) {
        if (word == "errors:") continue;
        words >> n;
        r.errors += n;
        if (word == "timeout") r.timeouts = n;
      }
    } else if (first == "Non-2xx") {
      std::string or_, xx, responses;
      long n = 0;
      words >> or_ >> xx >> responses >> n;
      r.errors += n;
    }
  }
  return r;
}

struct nginxServer {
  pid_t pid = -1;
  int port = 0;
  ~nginxServer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      reap(pid);
    }
  }
};

// nginx from the Debian package, serving `page` as "/" on a free loopback
// port, with settings comparable to the installer's: keep-alive up to 1000
// requests, no compression, no access log.
bool startNginx(nginxServer& n, const fs::path& dir, const std::string& page) {
  std::error_code ec;
  fs::create_directories(dir / "www", ec);
  std::ofstream(dir / "www" / "index.html", std::ios::binary) << page;
  n.port = freePort();
  std::ofstream conf(dir / "nginx.conf");
  conf << "daemon off;\nmaster_process on;\nworker_processes auto;\n"
       << (geteuid() == 0 ? "user root;\n" : "") << "pid " << (dir / "nginx.pid").string() << ";\n"
       << "error_log " << (dir / "error.log").string() << ";\n"
       << "events { worker_connections 1024; }\n"
       << "http {\n  access_log off;\n  sendfile on;\n  keepalive_requests 1000;\n"
       << "  client_body_temp_path " << (dir / "body").string() << ";\n"
       << "  proxy_temp_path " << (dir / "proxy").string() << ";\n"
       << "  fastcgi_temp_path " << (dir / "fastcgi").string() << ";\n"
       << "  uwsgi_temp_path " << (dir / "uwsgi").string() << ";\n"
       << "  scgi_temp_path " << (dir / "scgi").string() << ";\n"
       << "  server {\n    listen 127.0.0.1:" << n.port << ";\n    root " << (dir / "www").string() << ";\n"
       << "    location / { default_type \"text/html; charset=utf-8\"; try_files /index.html =404; }\n  }\n}\n";
  conf.close();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  auto c = spawnChild(
      {"nginx", "-p", dir.string() + "/", "-c", (dir / "nginx.conf").string(), "-e", (dir / "error.log").string()}, env,
      false);
  if (!c) return false;
  n.pid = c->pid;
  for (int i = 0; i < 200; ++i) {
    if (portAnswers(n.port)) return true;
    int status;
    if (waitpid(n.pid, &status, WNOHANG) == n.pid) {
      n.pid = -1;
      return false;
    }
    sleepSeconds(0.01);
  }
  return false;
}

// Connection attempts this network namespace dropped because a listener's
// accept queue was full. Each one costs its client a TCP retransmission:
// 200 ms to a second or more.
long acceptQueueOverflows() {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "ListenOverflows") return std::atol(value.c_str());
  }
  return 0;
}

// The runs of one server, route and concurrency. Accept-queue overflows are
// counted for the whole network namespace, so they are only counted for the
// installer: nginx alone has none, and those seen while it runs come from
// the installer's half-open connections of the run before, retransmitting.
struct series {
  bool countOverflows = true;
  std::vector<double> rps;
  long errors = 0, drops = 0, timeouts = 0;
  double p99 = 0, maxLatency = 0;  // the worst run's

  void add(int port, const std::string& path, int connections, double seconds) {
    // Let the previous run's connections drain, so that its retransmissions
    // are not counted against this one.
    sleepSeconds(0.3);
    long before = acceptQueueOverflows();
    wrkResult w = runWrk(port, path, connections, seconds);
    if (countOverflows) drops += acceptQueueOverflows() - before;
    if (!w.ran) {
      ++errors;
      return;
    }
    rps.push_back(w.rps);
    errors += w.errors;
    timeouts += w.timeouts;
    p99 = std::max(p99, w.p99);
    maxLatency = std::max(maxLatency, w.maxLatency);
  }
  // A stall: a request waited for a TCP retransmission or a second or more.
  bool stalled() const { return drops > 0 || timeouts > 0 || maxLatency >= 1.0; }
  std::string describe() const {
    std::string text = fmt("%.0f", median(rps)) + " (p99 " + ms(p99) + ", max " + ms(maxLatency);
    if (errors) text += ", " + std::to_string(errors) + " errors";
    if (drops) text += ", " + std::to_string(drops) + " accept-queue overflows";
    return text + ")";
  }
};

}  // namespace

void pageThroughput(const installer& inst, const fs::path& nginxDir, int reps, double seconds, rows& out) {
  progress("2. throughput with wrk, " + std::to_string(reps) + " runs of " + fmt("%.0f s", seconds) + " per figure");
  httpClient client(inst.port);
  std::string page;
  client.request("GET", "/", {}, &page);
  bool keptAlive = client.connected();
  client.disconnect();
  nginxServer nginx;
  bool haveNginx = startNginx(nginx, nginxDir, page);
  if (!haveNginx) progress("nginx did not start; see " + (nginxDir / "error.log").string());
  // Also warms both servers up.
  if (!runWrk(inst.port, "/", 8, 1).ran) {
    out.push_back({"2. throughput", "not measured (wrk missing or failed)", "-", "-", "-", "-"});
    return;
  }
  if (haveNginx) runWrk(nginx.port, "/", 8, 1);

  for (int c : {1, 8, 64}) {
    series pg, ng, status;
    ng.countOverflows = false;
    for (int i = 0; i < reps; ++i) {
      // Interleaved, so that a burst of background load hits all three alike.
      pg.add(inst.port, "/", c, seconds);
      if (haveNginx) ng.add(nginx.port, "/", c, seconds);
      status.add(inst.port, "/api/status", c, seconds);
    }
    std::string clients = std::to_string(c) + (c == 1 ? " client" : " clients");
    bool busy = c == 64;
    std::optional<bool> pageMet, statusMet;
    std::string ratio = "-";
    if (!pg.rps.empty() && !ng.rps.empty()) {
      double r = median(pg.rps) / median(ng.rps);
      ratio = fmt("%.2f", r);
      pageMet = r >= 0.8;
    }
    if (busy) {
      pageMet = pageMet.value_or(true) && pg.errors == 0 && !pg.stalled();
      statusMet = status.errors == 0 && !status.stalled();
    }
    out.push_back({"2. GET / req/s (wrk, keep-alive), " + clients,
                   pg.rps.empty() ? "no run succeeded"
                                  : pg.describe() + (keptAlive ? "" : "; the server closes after each answer"),
                   ng.rps.empty() ? "nginx not run" : "nginx " + ng.describe(), ratio,
                   busy ? "ratio ≥ 0.8, no error, no stall" : "ratio ≥ 0.8", verdict(pageMet)});
    out.push_back({"2. GET /api/status req/s, " + clients, status.rps.empty() ? "no run succeeded" : status.describe(),
                   "-", "-", busy ? "no error, no stall" : "-", verdict(statusMet)});
  }
}

}  // namespace bench
