/*
 * Times and starts child processes, drives the installer under test and formats the results. An
 * installer is spawned with an environment from installerEnv, and its first output line yields
 * both the start-up time and the port that later HTTP requests use. Children started here have to
 * be reaped: runTool, bareSpawnSeconds and installer::stop do so themselves, while a direct caller
 * of spawnChild takes over the pid and the pipe. Measurements end up as rows, which printTable
 * lines up on stdout; progress messages go to stderr and stay out of the table.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace bench {

// ---------------------------------------------------------------- numbers

double secondsSince(steady::time_point t0) { return std::chrono::duration<double>(steady::now() - t0).count(); }

void sleepSeconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Nearest-rank percentile: the result is a measured value, never an interpolated one, and 0 for an
// empty list. Adding 0.999999 before the cast rounds the rank up: for q = 0.5, five values give
// rank 3, the middle one, and four give rank 2, the lower of the middle pair. The clamp keeps q =
// 0 on the first element.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(q * static_cast<double>(v.size()) + 0.999999);
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

double median(const std::vector<double>& v) { return percentile(v, 0.5); }

// The format must consume exactly one double; text beyond 63 characters is cut off.
std::string fmt(const char* format, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

std::string ms(double seconds) { return fmt(seconds < 0.01 ? "%.3f ms" : "%.1f ms", seconds * 1e3); }

std::string mb(double kib) { return fmt(kib < 10 * 1024 ? "%.2f MB" : "%.1f MB", kib / 1024.0); }

std::string bytes(double n) {
  if (n < 1024) return fmt("%.0f B", n);
  if (n < 1024 * 1024) return fmt("%.1f kB", n / 1024);
  return mb(n / 1024);
}

void progress(const std::string& text) { std::fprintf(stderr, "bench: %s\n", text.c_str()); }

// ---------------------------------------------------------------- children

std::optional<child> spawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                bool captureOutput, bool mergeErr) {
  // These arrays only borrow the strings' storage, so argv and env must stay unchanged until the
  // spawn returns.
  std::vector<char*> a, e;
  for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const std::string& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  int fds[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of the new program; the dup2 copies made below lose the
  // flag and so survive as its stdout and stderr.
  if (captureOutput && pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (captureOutput) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (mergeErr) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  }
  child c;
  // A name without a slash is looked up in this process's PATH, not in the one passed through env.
  int err = posix_spawnp(&c.pid, a[0], &actions, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or reading the pipe would never reach end of file.
  if (captureOutput) close(fds[1]);
  if (err != 0) {
    if (captureOutput) close(fds[0]);
    return std::nullopt;
  }
  c.out = captureOutput ? fds[0] : -1;
  return c;
}

// Returns the raw wait status, to be decoded with WIFEXITED and the like, or -1 if waiting fails
// for a reason other than an interrupting signal.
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
    if (n > 0)
      text.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR)
      break;
  }
  return text;
}

std::optional<std::string> runTool(const std::vector<std::string>& argv) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  auto c = spawnChild(argv, env, true, true);
  if (!c) return std::nullopt;
  // Drain the pipe before reaping: a child blocked on a full pipe would never exit, and both sides
  // would wait forever.
  std::string out = readAll(c->out);
  close(c->out);
  int status = reap(c->pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// The pointers refer into env, which must outlive the result and not be modified meanwhile; the
// closing null is what the spawn calls need to find the end.
std::vector<char*> envPointers(const std::vector<std::string>& env) {
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  return envp;
}

// Covers the whole life of the child, from spawn to reaped exit, and gives -1 if it cannot be
// started. The path is used as it is, without a PATH search.
double bareSpawnSeconds(const std::string& path, char* const* envp) {
  static char docker[] = "docker", compose[] = "compose", version[] = "version";
  char* argv[] = {docker, compose, version, nullptr};
  auto t0 = steady::now();
  pid_t pid;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp) != 0) return -1;
  reap(pid);
  return secondsSince(t0);
}

double medianSpawnSeconds(const std::string& path, const std::vector<std::string>& env, int runs) {
  std::vector<char*> envp = envPointers(env);
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(bareSpawnSeconds(path, envp.data()));
  return median(times);
}

// ---------------------------------------------------------------- the installer

std::vector<std::string> installerEnv(const paths& p, const fs::path& home, const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("PATH=") || v.starts_with("HOME=") || v.starts_with("XDG_CONFIG_HOME=") ||
        v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") || v.starts_with("BENCH_"))
      continue;
    env.emplace_back(v);
  }
  // p.bin comes first, so its docker is found before a real one in /usr/bin.
  env.push_back("PATH=" + p.bin.string() + ":/usr/bin:/bin");
  env.push_back("HOME=" + home.string());
  env.insert(env.end(), extra.begin(), extra.end());
  env.insert(env.end(), p.extraEnv.begin(), p.extraEnv.end());
  return env;
}

bool installer::start(const paths& p, const std::vector<std::string>& env) {
  auto t0 = steady::now();
  auto c = spawnChild({p.installer}, env, true);
  if (!c) return false;
  // Stored before the line is examined, because stop() needs it when no address is found.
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

void installer::stop() {
  // The guard matters because kill() with 0 or -1 addresses a group or every reachable process.
  // Resetting pid afterwards makes a second stop() harmless.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  reap(pid);
  pid = -1;
}

bool startRetrying(installer& inst, const paths& p, const std::vector<std::string>& env) {
  for (int attempt = 0; attempt < 30; ++attempt) {
    if (inst.start(p, env)) return true;
    sleepSeconds(1.0);
  }
  return false;
}

// Returns the phase that ended the run, "?" when a request is not answered with 200, or still
// "installing" when the limit runs out. The sleep comes first, so even a finished run takes one
// interval to notice.
std::string waitForRunEnd(int port, double interval, double limit) {
  httpClient client(port);
  std::string body, phase = "installing";
  auto t0 = steady::now();
  while (phase == "installing" && secondsSince(t0) < limit) {
    sleepSeconds(interval);
    if (client.request("GET", "/api/status", {}, &body) != 200) return "?";
    phase = jsonString(body, "phase");
  }
  return phase;
}

// ---------------------------------------------------------------- the table

std::string verdict(std::optional<bool> met) { return !met ? "-" : *met ? "yes" : "NO"; }

// Takes its rows by value because it sorts them. The sort goes by the number that starts each
// figure, and being stable it leaves rows of the same number in the order they were added.
void printTable(rows after, const rows* before) {
  // In the order of the figures, whatever order they were measured in.
  std::stable_sort(after.begin(), after.end(), [](const row& a, const row& b) {
    return std::atoi(a.figure.c_str()) < std::atoi(b.figure.c_str());
  });
  std::map<std::string, std::string> earlier;
  if (before)
    for (const row& r : *before)
      earlier[r.figure] = r.measured + (r.ratio != "-" && !r.ratio.empty() ? "; ratio " + r.ratio : "");
  std::vector<std::vector<std::string>> lines;
  if (before)
    lines.push_back({"Figure", "Measured", "Before", "Against", "Ratio", "Goal", "Met"});
  else
    lines.push_back({"Figure", "Measured", "Against", "Ratio", "Goal", "Met"});
  for (const row& r : after) {
    if (before) {
      auto it = earlier.find(r.figure);
      lines.push_back(
          {r.figure, r.measured, it == earlier.end() ? "-" : it->second, r.against, r.ratio, r.goal, r.met});
    } else {
      lines.push_back({r.figure, r.measured, r.against, r.ratio, r.goal, r.met});
    }
  }
  auto displayWidth = [](const std::string& s) {
    size_t n = 0;
    // Counts every byte except UTF-8 continuation bytes, so "≤", three bytes long, takes one
    // column. Padding by size() would shift the cells after it.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  size_t columns = lines[0].size();
  std::vector<size_t> width(columns, 0);
  for (const auto& l : lines)
    for (size_t i = 0; i < columns; ++i) width[i] = std::max(width[i], displayWidth(l[i]));
  auto print = [&](const std::vector<std::string>& c) {
    std::string out = "|";
    for (size_t i = 0; i < columns; ++i) out += " " + c[i] + std::string(width[i] - displayWidth(c[i]), ' ') + " |";
    std::puts(out.c_str());
  };
  print(lines[0]);
  std::vector<std::string> rule;
  for (size_t i = 0; i < columns; ++i) rule.push_back(std::string(width[i], '-'));
  print(rule);
  for (size_t i = 1; i < lines.size(); ++i) print(lines[i]);
}

}  // namespace bench
