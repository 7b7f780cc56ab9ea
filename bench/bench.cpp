// Measures what the installer costs: status request against the bare cost of
// its probe child, page and status throughput beside nginx, start-up time,
// memory with a 20 MB log, and CPU used while idle. Prints one table.
//
// It never fails because the machine is slow: goals are reported as met or
// missed, and the exit status is non-zero only when the installer could not
// be started at all. A figure whose tool is missing (wrk, nginx) says so.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------- numbers

double secondsSince(steady::time_point t0) { return std::chrono::duration<double>(steady::now() - t0).count(); }

void sleepSeconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Nearest-rank percentile (q in 0..1) of a sample; 0 for an empty one.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(q * static_cast<double>(v.size()) + 0.999999);
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

double median(const std::vector<double>& v) { return percentile(v, 0.5); }

std::string fmt(const char* format, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

std::string ms(double seconds) { return fmt(seconds < 0.01 ? "%.3f ms" : "%.1f ms", seconds * 1e3); }

// MiB, written "MB"; two decimals where a goal sits close to the figure.
std::string mb(double kib) { return fmt(kib < 10 * 1024 ? "%.2f MB" : "%.1f MB", kib / 1024.0); }

void progress(const std::string& text) { std::fprintf(stderr, "bench: %s\n", text.c_str()); }

// ---------------------------------------------------------------- children

struct child {
  pid_t pid = -1;
  int out = -1;  // read end of the child's standard output, when captured
};

// Starts `argv` with `env`; with `captureOutput` its standard output (and
// standard error, when `mergeErr`) goes to a pipe, otherwise it is inherited.
std::optional<child> spawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                bool captureOutput, bool mergeErr = false) {
  std::vector<char*> a, e;
  for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const std::string& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  int fds[2] = {-1, -1};
  if (captureOutput && pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (captureOutput) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (mergeErr) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  }
  child c;
  int err = posix_spawnp(&c.pid, a[0], &actions, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&actions);
  if (captureOutput) close(fds[1]);
  if (err != 0) {
    if (captureOutput) close(fds[0]);
    return std::nullopt;
  }
  c.out = captureOutput ? fds[0] : -1;
  return c;
}

int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return status;
}

std::string readAll(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) text.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  return text;
}

// Runs a tool to completion and returns its standard output and error.
std::optional<std::string> runTool(const std::vector<std::string>& argv) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  auto c = spawnChild(argv, env, true, true);
  if (!c) return std::nullopt;
  std::string out = readAll(c->out);
  close(c->out);
  int status = reap(c->pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------- /proc

struct memory {
  double peakKiB = 0;     // VmHWM: the largest resident size so far
  double nowKiB = 0;      // VmRSS
  double privateKiB = 0;  // RssAnon: resident, not backed by a file
};

memory readMemory(pid_t pid) {
  memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  auto field = [&](const char* name, double& to) {
    if (line.rfind(name, 0) == 0) to = std::atof(line.c_str() + std::strlen(name));
  };
  while (std::getline(in, line)) {
    field("VmHWM:", m.peakKiB);
    field("VmRSS:", m.nowKiB);
    field("RssAnon:", m.privateKiB);
  }
  return m;
}

// Starts a new peak: VmHWM drops to the current resident size.
bool resetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// User plus system CPU time of the whole process (every thread, live or
// ended), in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(paren + 2));
  std::string f;
  long utime = 0, stime = 0;
  // Fields after the command name start at number 3 (state); utime is 14.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::atol(f.c_str());
    if (i == 15) stime = std::atol(f.c_str());
  }
  return utime + stime;
}

// Context switches of every live thread: each one is a wake-up.
long wakeups(pid_t pid) {
  long total = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(dir, ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atol(line.c_str() + 24);
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) total += std::atol(line.c_str() + 27);
    }
  }
  return total;
}

// ---------------------------------------------------------------- HTTP

// One keep-alive HTTP/1.1 connection to 127.0.0.1, blocking.
class httpClient {
 public:
  explicit httpClient(int port) : port(port) {}
  ~httpClient() { disconnect(); }
  httpClient(const httpClient&) = delete;
  httpClient& operator=(const httpClient&) = delete;

  void disconnect() {
    if (fd >= 0) close(fd);
    fd = -1;
    pending.clear();
  }

  // Sends one request and reads the whole answer. Returns the status code,
  // or -1 when the exchange failed; the body goes to `body` when given.
  int request(const std::string& method, const std::string& path, const std::string& payload = {},
              std::string* body = nullptr) {
    if (fd < 0 && !connectNow()) return -1;
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (method == "POST")
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n";
    req += "\r\n" + payload;
    if (!sendAll(req)) return fail();
    size_t headerEnd;
    while ((headerEnd = pending.find("\r\n\r\n")) == std::string::npos)
      if (!receiveMore()) return fail();
    std::string head = pending.substr(0, headerEnd);
    pending.erase(0, headerEnd + 4);
    int status = std::atoi(head.c_str() + head.find(' ') + 1);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    size_t cl = lower.find("\r\ncontent-length:");
    size_t length = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 17, nullptr, 10);
    if (body) body->reserve(length);
    while (pending.size() < length)
      if (!receiveMore()) return fail();
    if (body) body->assign(pending, 0, length);
    pending.erase(0, length);
    if (lower.find("\r\nconnection: close") != std::string::npos) disconnect();
    return status;
  }

 private:
  int port;
  int fd = -1;
  std::string pending;

  int fail() {
    disconnect();
    return -1;
  }

  bool connectNow() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      disconnect();
      return false;
    }
    return true;
  }

  bool sendAll(const std::string& data) {
    for (size_t done = 0; done < data.size();) {
      ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  bool receiveMore() {
    char buf[65536];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pending.append(buf, static_cast<size_t>(n));
      return true;
    }
  }
};

bool portAnswers(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A loopback port nobody listens on right now.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// ---------------------------------------------------------------- setup

struct paths {
  std::string installer;  // the Release executable
  std::string standIn;    // the compiled stand-in for docker
  std::string emptyWithLibs;  // an empty program linked like the installer
  std::vector<std::string> extraEnv;  // added to the installer's environment
  fs::path tmp;           // everything this run writes
  fs::path bin;           // first on the installer's PATH: docker, xdg-open
};

// The installer's environment: ours, with a temporary HOME, the stand-ins
// first on PATH, no XDG_CONFIG_HOME, and no display (so no alert can show).
std::vector<std::string> installerEnv(const paths& p, const fs::path& home,
                                      const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("PATH=") || v.starts_with("HOME=") || v.starts_with("XDG_CONFIG_HOME=") ||
        v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") || v.starts_with("BENCH_"))
      continue;
    env.emplace_back(v);
  }
  env.push_back("PATH=" + p.bin.string() + ":/usr/bin:/bin");
  env.push_back("HOME=" + home.string());
  env.insert(env.end(), extra.begin(), extra.end());
  env.insert(env.end(), p.extraEnv.begin(), p.extraEnv.end());
  return env;
}

// A running installer, stopped when this goes away.
class installer {
 public:
  pid_t pid = -1;
  int port = 0;
  double startSeconds = 0;  // from spawn to the start-up line

  ~installer() { stop(); }
  installer() = default;
  installer(const installer&) = delete;
  installer& operator=(const installer&) = delete;

  bool start(const paths& p, const std::vector<std::string>& env) {
    auto t0 = steady::now();
    auto c = spawnChild({p.installer}, env, true);
    if (!c) return false;
    pid = c->pid;
    std::string line;
    char ch;
    while (read(c->out, &ch, 1) == 1 && ch != '\n') line += ch;
    startSeconds = secondsSince(t0);
    close(c->out);
    size_t at = line.find("http://127.0.0.1:");
    if (at == std::string::npos) {
      progress("installer printed no start-up line: '" + line + "'");
      stop();
      return false;
    }
    port = std::atoi(line.c_str() + at + 17);
    return port > 0;
  }

  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    reap(pid);
    pid = -1;
  }
};

// Other programs' tests on this machine may hold every port for a moment.
bool startRetrying(installer& inst, const paths& p, const std::vector<std::string>& env) {
  for (int attempt = 0; attempt < 30; ++attempt) {
    if (inst.start(p, env)) return true;
    sleepSeconds(1.0);
  }
  return false;
}

// ---------------------------------------------------------------- the table

struct row {
  std::string figure, measured, against, ratio, goal, met;
};

std::vector<row> table;

void addRow(row r) { table.push_back(std::move(r)); }

std::string verdict(std::optional<bool> met) { return !met ? "-" : *met ? "yes" : "NO"; }

void printTable() {
  // In the order of the figures, whatever order they were measured in.
  std::stable_sort(table.begin(), table.end(),
                   [](const row& a, const row& b) { return std::atoi(a.figure.c_str()) < std::atoi(b.figure.c_str()); });
  const char* headers[] = {"Figure", "Measured", "Against", "Ratio", "Goal", "Met"};
  size_t width[6];
  for (int i = 0; i < 6; ++i) width[i] = std::strlen(headers[i]);
  auto cells = [](const row& r) { return std::vector<const std::string*>{&r.figure, &r.measured, &r.against, &r.ratio, &r.goal, &r.met}; };
  auto displayWidth = [](const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  for (const row& r : table) {
    auto c = cells(r);
    for (int i = 0; i < 6; ++i) width[i] = std::max(width[i], displayWidth(*c[i]));
  }
  auto line = [&](const std::vector<std::string>& c) {
    std::string out = "|";
    for (int i = 0; i < 6; ++i) out += " " + c[i] + std::string(width[i] - displayWidth(c[i]), ' ') + " |";
    std::puts(out.c_str());
  };
  line({headers[0], headers[1], headers[2], headers[3], headers[4], headers[5]});
  std::vector<std::string> rule;
  for (int i = 0; i < 6; ++i) rule.push_back(std::string(width[i], '-'));
  line(rule);
  for (const row& r : table) line({r.figure, r.measured, r.against, r.ratio, r.goal, r.met});
}

// ---------------------------------------------------------------- 1. status vs spawn

// Starts `path` with the arguments of the installer's probe, waits for it
// and returns the time taken.
double bareSpawnSeconds(const std::string& path, char* const* envp) {
  static char docker[] = "docker", compose[] = "compose", version[] = "version";
  char* argv[] = {docker, compose, version, nullptr};
  auto t0 = steady::now();
  pid_t pid;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp) != 0) return -1;
  reap(pid);
  return secondsSince(t0);
}

std::vector<char*> envPointers(const std::vector<std::string>& env) {
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  return envp;
}

// Median time to start `path` and wait for it.
double medianSpawnSeconds(const std::string& path, const std::vector<std::string>& env, int runs) {
  std::vector<char*> envp = envPointers(env);
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(bareSpawnSeconds(path, envp.data()));
  return median(times);
}

// Returns the median bare cost of the probe child.
double statusAgainstSpawn(const paths& p, const installer& inst, const std::vector<std::string>& env,
                                int rounds) {
  progress("1. status request against a bare posix_spawn of the same child (" + std::to_string(rounds) + " rounds)");
  std::vector<char*> envp = envPointers(env);
  std::string standIn = (p.bin / "docker").string();
  httpClient client(inst.port);
  std::vector<double> bare, status;
  int errors = 0;
  // Alternating the two keeps background load from favouring either one.
  for (int i = 0; i < rounds + 30; ++i) {
    double b = bareSpawnSeconds(standIn, envp.data());
    auto t0 = steady::now();
    int code = client.request("GET", "/api/status");
    double s = secondsSince(t0);
    if (code != 200) ++errors;
    if (i < 30) continue;  // warm-up
    bare.push_back(b);
    status.push_back(s);
  }
  double bareMedian = median(bare);
  double ratio = median(status) / bareMedian;
  addRow({"1. GET /api/status, keep-alive", ms(median(status)) + ", p99 " + ms(percentile(status, 0.99)) +
              (errors ? ", " + std::to_string(errors) + " errors" : ""),
          "posix_spawn+wait " + ms(bareMedian) + ", p99 " + ms(percentile(bare, 0.99)), fmt("%.2f", ratio),
          "ratio ≤ 1.25", verdict(ratio <= 1.25 && errors == 0)});
  return bareMedian;
}

// ---------------------------------------------------------------- 2. throughput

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
  auto out = runTool({"wrk", "-t", std::to_string(threads), "-c", std::to_string(connections), "-d",
                      fmt("%.0fs", seconds), "--timeout", "2s", "--latency",
                      "http://127.0.0.1:" + std::to_string(port) + path});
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
  auto c = spawnChild({"nginx", "-p", dir.string() + "/", "-c", (dir / "nginx.conf").string(), "-e",
                       (dir / "error.log").string()},
                      env, false);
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

void throughput(const installer& inst, const fs::path& nginxDir, int reps, double seconds) {
  progress("2. throughput with wrk, " + std::to_string(reps) + " runs of " + fmt("%.0f s", seconds) +
           " per figure");
  httpClient client(inst.port);
  std::string page;
  client.request("GET", "/", {}, &page);
  client.disconnect();
  nginxServer nginx;
  bool haveNginx = startNginx(nginx, nginxDir, page);
  if (!haveNginx) progress("nginx did not start; see " + (nginxDir / "error.log").string());
  // Also warms both servers up.
  if (!runWrk(inst.port, "/", 8, 1).ran) {
    addRow({"2. throughput", "not measured (wrk missing or failed)", "-", "-", "-", "-"});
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
      pageMet = r >= 0.5;
    }
    if (busy) {
      pageMet = pageMet.value_or(true) && pg.errors == 0 && !pg.stalled();
      statusMet = status.errors == 0 && !status.stalled();
    }
    addRow({"2. GET / req/s, " + clients, pg.rps.empty() ? "no run succeeded" : pg.describe(),
            ng.rps.empty() ? "nginx not run" : "nginx " + ng.describe(), ratio,
            busy ? "ratio ≥ 0.5, no error, no stall" : "ratio ≥ 0.5", verdict(pageMet)});
    addRow({"2. GET /api/status req/s, " + clients, status.rps.empty() ? "no run succeeded" : status.describe(), "-",
            "-", busy ? "no error, no stall" : "-", verdict(statusMet)});
  }
}

// ---------------------------------------------------------------- 3. start-up

// Starts the installer `runs` times. Each start is paired with a start of
// an empty program linked with the same libraries, so that background load
// weighs on both alike.
void startup(const paths& p, const std::vector<std::string>& env, double probeSeconds, int runs) {
  progress("3. start-up, " + std::to_string(runs) + " starts");
  std::vector<double> times, empty;
  std::vector<char*> envp = envPointers(env);
  for (int i = 0; i < runs; ++i) {
    installer inst;
    if (inst.start(p, env)) times.push_back(inst.startSeconds);
    if (!p.emptyWithLibs.empty()) empty.push_back(bareSpawnSeconds(p.emptyWithLibs, envp.data()));
  }
  if (times.empty()) {
    addRow({"3. start-up line, less the probe", "installer did not start", "-", "-", "< 5 ms", "-"});
    return;
  }
  double net = median(times) - probeSeconds;
  std::string against = "start-up line " + ms(median(times)) + " less probe child " + ms(probeSeconds);
  std::string ratio = "-";
  if (!empty.empty()) {
    against += "; empty program linked like it " + ms(median(empty));
    ratio = fmt("%.2f", net / median(empty));
  }
  addRow({"3. start-up line, less the probe", ms(net), against, ratio, "< 5 ms", verdict(net < 0.005)});
}

// ---------------------------------------------------------------- 4. memory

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

void memoryFigures(const paths& p, const fs::path& home, double logMiB) {
  progress("4. memory, idle and with a " + fmt("%.0f", logMiB) + " MB pull log");
  const double logKiB = logMiB * 1024;
  installer inst;
  std::vector<std::string> env = installerEnv(
      p, home, {"BENCH_PULL_BYTES=" + std::to_string(static_cast<long>(logKiB * 1024)), "BENCH_PULL_MS=3000"});
  if (!startRetrying(inst, p, env)) {
    addRow({"4. memory", "installer did not start", "-", "-", "-", "-"});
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
  addRow({"4. peak RSS idle (after page + status)",
          mb(idle.peakKiB) + " (" + mb(idle.privateKiB) + " private)", floor, "-", "< 8 MB",
          verdict(idle.peakKiB < 8 * 1024)});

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
    addRow({"4. peak RSS during the run", "run did not finish (answer " + std::to_string(accepted) + ", phase " +
                                              phase + ")",
            "-", "-", "-", "-"});
    return;
  }
  double multiple = (duringKiB - idle.nowKiB) / logKiB;
  addRow({"4. peak RSS during run + " + std::to_string(polls) + " polls", mb(duringKiB),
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
  addRow({"4. GET /api/status with the log", ms(median(latency)) + ", p99 " + ms(percentile(latency, 0.99)),
          "peak RSS in 10 back-to-back " + mb(back.peakKiB), "-", "-", "-"});

  client.disconnect();
  body.clear();
  body.shrink_to_fit();
  sleepSeconds(1.0);
  memory after = readMemory(inst.pid);
  double kept = after.nowKiB - idle.nowKiB - logKiB;
  addRow({"4. RSS after the requests end", mb(after.nowKiB),
          "idle " + mb(idle.nowKiB) + " + log " + mb(logKiB), fmt("%+.1f MB kept", kept / 1024),
          "nothing beyond the log (≤ +2 MB)", verdict(kept <= 2 * 1024)});
}

// ---------------------------------------------------------------- 5. idle

void idleCost(const installer& inst, double seconds) {
  progress("5. idle CPU over " + fmt("%.0f s", seconds));
  sleepSeconds(1.0);  // let the threads of earlier connections end
  long t0 = cpuTicks(inst.pid), w0 = wakeups(inst.pid);
  sleepSeconds(seconds);
  long t1 = cpuTicks(inst.pid), w1 = wakeups(inst.pid);
  addRow({"5. CPU idle " + fmt("%.0f s", seconds) + ", no connection",
          std::to_string(t1 - t0) + " ticks, " + std::to_string(w1 - w0) + " wake-ups", "-", "-", "0 ticks",
          verdict(t1 - t0 == 0)});

  // A browser tab keeps its connection open between polls. Measured within
  // the server's 5 s keep-alive limit, after which it closes the connection.
  httpClient client(inst.port);
  client.request("GET", "/");
  long k0 = cpuTicks(inst.pid), v0 = wakeups(inst.pid);
  sleepSeconds(4.0);
  long k1 = cpuTicks(inst.pid), v1 = wakeups(inst.pid);
  addRow({"5. CPU idle 4 s, one open keep-alive connection",
          std::to_string(k1 - k0) + " ticks, " + std::to_string(v1 - v0) + " wake-ups", "-", "-", "(no goal)", "-"});
}

// ---------------------------------------------------------------- machine

std::string firstLineWith(const char* file, const char* key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return line.substr(line.find(':') + 1);
  return "?";
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

void printMachine(const std::string& loadBefore) {
  utsname u{};
  uname(&u);
  std::string cpu = firstLineWith("/proc/cpuinfo", "model name");
  std::string mem = firstLineWith("/proc/meminfo", "MemTotal");
  std::printf("Machine: %s, %ld cores,%s RAM; %s %s\n", cpu.c_str() + (cpu[0] == ' '), sysconf(_SC_NPROCESSORS_ONLN),
              mem.c_str() + mem.find_first_not_of(' ') - 1, u.sysname, u.release);
  std::printf("Load average before / after: %s / %s\n", loadBefore.c_str(), loadAverage().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  paths p;
  int reps = 3, rounds = 300, starts = 15;
  double wrkSeconds = 2, idleSeconds = 10, logMiB = 20;
  std::string figures = "12345";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--installer") p.installer = v;
    else if (k == "--stand-in") p.standIn = v;
    else if (k == "--empty-with-libs") p.emptyWithLibs = v;
    else if (k == "--installer-env") p.extraEnv.push_back(v);
    else if (k == "--figures") figures = v;
    else if (k == "--reps") reps = std::atoi(v.c_str());
    else if (k == "--seconds") wrkSeconds = std::atof(v.c_str());
    else if (k == "--rounds") rounds = std::atoi(v.c_str());
    else if (k == "--starts") starts = std::atoi(v.c_str());
    else if (k == "--idle") idleSeconds = std::atof(v.c_str());
    else if (k == "--log-mb") logMiB = std::atof(v.c_str());
  }
  if (p.installer.empty() || p.standIn.empty()) {
    std::fprintf(stderr,
                 "usage: %s --installer PATH --stand-in PATH [--empty-with-libs PATH] [--figures 12345]\n"
                 "          [--reps N] [--seconds S] [--rounds N] [--starts N] [--idle S] [--log-mb MB]\n"
                 "          [--installer-env NAME=VALUE]...\n",
                 argv[0]);
    return 2;
  }
  std::string loadBefore = loadAverage();

  char tmpl[] = "/tmp/vemra-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  p.tmp = tmpl;
  p.bin = p.tmp / "bin";
  std::error_code ec;
  fs::create_directories(p.bin, ec);
  fs::create_directories(p.tmp / "home", ec);
  fs::create_directories(p.tmp / "home-memory", ec);
  fs::copy_file(p.standIn, p.bin / "docker", ec);
  fs::create_symlink(p.bin / "docker", p.bin / "xdg-open", ec);
  if (ec) {
    std::fprintf(stderr, "bench: cannot set up %s: %s\n", p.tmp.c_str(), ec.message().c_str());
    return 1;
  }
  int exitCode = 0;
  {
    std::vector<std::string> env = installerEnv(p, p.tmp / "home");
    installer inst;
    if (!startRetrying(inst, p, env)) {
      std::fprintf(stderr, "bench: the installer did not start\n");
      exitCode = 1;
    } else {
      progress("installer pid " + std::to_string(inst.pid) + " on port " + std::to_string(inst.port));
      // The probe child sees the PATH the installer gives docker's children.
      std::vector<std::string> childEnv = env;
      for (std::string& e : childEnv)
        if (e.starts_with("PATH="))
          e += ":/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin:"
               "/Applications/Docker.app/Contents/Resources/bin";
      auto want = [&](char n) { return figures.find(n) != std::string::npos; };
      double probe = want('1') ? statusAgainstSpawn(p, inst, childEnv, rounds)
                               : medianSpawnSeconds((p.bin / "docker").string(), childEnv, rounds);
      // Idle before the load runs, whose last half-open connections can
      // still be accepted seconds after the load has ended.
      if (want('5')) idleCost(inst, idleSeconds);
      if (want('2')) throughput(inst, p.tmp / "nginx", reps, wrkSeconds);
      if (want('3')) startup(p, env, probe, starts);
      inst.stop();
      if (want('4')) memoryFigures(p, p.tmp / "home-memory", logMiB);
    }
  }
  fs::remove_all(p.tmp, ec);

  std::puts("");
  printMachine(loadBefore);
  std::puts("");
  printTable();
  return exitCode;
}
