// What every figure of the benchmark shares: numbers and their formatting,
// child processes, starting the installer with the stand-in docker, and the
// table. What /proc says about a process (proc_stats.h) and the HTTP client
// (http_client.h) have files of their own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "http_client.h"
#include "proc_stats.h"

namespace bench {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

// ---------------------------------------------------------------- numbers

double secondsSince(steady::time_point t0);
void sleepSeconds(double s);

/// Nearest-rank percentile (q in 0..1) of a sample; 0 for an empty one.
double percentile(std::vector<double> v, double q);
double median(const std::vector<double>& v);

std::string fmt(const char* format, double value);
/// Milliseconds, three decimals below 10 ms.
std::string ms(double seconds);
/// MiB, written "MB"; two decimals where a goal sits close to the figure.
std::string mb(double kib);
/// A byte count in B, kB or MB (powers of 1024).
std::string bytes(double n);

/// A line on standard error, so that the table on standard output stays clean.
void progress(const std::string& text);

// ---------------------------------------------------------------- children

struct child {
  pid_t pid = -1;
  int out = -1;  ///< read end of the child's standard output, when captured
};

/// Starts `argv` with `env`; with `captureOutput` its standard output (and
/// standard error, when `mergeErr`) goes to a pipe, otherwise it is inherited.
std::optional<child> spawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                bool captureOutput, bool mergeErr = false);
/// Waits for `pid` and returns its wait status, -1 when it cannot.
int reap(pid_t pid);
std::string readAll(int fd);
/// Runs a tool with our environment to completion; its standard output and
/// error, or nothing when it could not start or did not exit with 0.
std::optional<std::string> runTool(const std::vector<std::string>& argv);

/// NUL-terminated pointers into `env`, for posix_spawn.
std::vector<char*> envPointers(const std::vector<std::string>& env);
/// Starts `path` with the arguments of the installer's probe ("docker
/// compose version"), waits for it and returns the time taken.
double bareSpawnSeconds(const std::string& path, char* const* envp);
/// Median of `runs` bareSpawnSeconds.
double medianSpawnSeconds(const std::string& path, const std::vector<std::string>& env, int runs);

// ---------------------------------------------------------------- the installer

struct paths {
  std::string installer;              ///< the Release executable under test
  std::string emptyWithLibs;          ///< an empty program linked like the installer
  std::string floorServer;            ///< the least server that answers a status request (figure 1)
  std::vector<std::string> extraEnv;  ///< added to the installer's environment
  fs::path tmp;                       ///< everything this installer's figures write
  fs::path bin;                       ///< first on the installer's PATH: docker, xdg-open
};

/// The installer's environment: ours, with a temporary HOME, the stand-ins
/// first on PATH, no XDG_CONFIG_HOME, and no display (so no alert can show).
std::vector<std::string> installerEnv(const paths& p, const fs::path& home, const std::vector<std::string>& extra = {});

/// A running installer, stopped when this goes away.
class installer {
 public:
  pid_t pid = -1;
  int port = 0;
  double startSeconds = 0;  ///< from spawn to the start-up line

  installer() = default;
  ~installer() { stop(); }
  installer(const installer&) = delete;
  installer& operator=(const installer&) = delete;

  bool start(const paths& p, const std::vector<std::string>& env);
  void stop();
};

/// Other programs' tests on this machine may hold every port for a moment.
bool startRetrying(installer& inst, const paths& p, const std::vector<std::string>& env);

/// Polls GET /api/status every `interval` seconds until the phase is no
/// longer "installing" or `limit` seconds have passed; returns the phase.
std::string waitForRunEnd(int port, double interval, double limit);

// ---------------------------------------------------------------- the table

struct row {
  std::string figure, measured, against, ratio, goal, met;
};

std::string verdict(std::optional<bool> met);

/// The rows of one installer's figures.
using rows = std::vector<row>;

/// Prints the rows in the order of the figures. With `before` (the same
/// figures for an earlier build of the installer), a column beside
/// "Measured" shows the earlier figure of the row of the same name.
void printTable(rows after, const rows* before);

}  // namespace bench
