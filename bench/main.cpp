// Measures what the installer costs and prints one table: the status request
// against the bare cost of its probe child, page and status throughput
// beside nginx, start-up time, memory with a 20 MB log, CPU while idle,
// bytes per poll, docker processes per poll, wake-ups with a page open, the
// delay from a log line to the page, and the page's requests during a run.
// Each figure lives in its own file (figures.h lists them).
//
// With --before-installer, every figure is measured for an earlier build
// too, in the same run, each figure for both builds one after the other,
// and the table shows both.
//
// It never fails because the machine is slow: goals are reported as met or
// missed, and the exit status is non-zero only when the installer could not
// be started at all. A figure whose tool is missing (wrk, nginx) says so.

#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "figures.h"

using namespace bench;

namespace {

struct options {
  int reps = 3, rounds = 300, starts = 15;
  double wrkSeconds = 2, idleSeconds = 10, logMiB = 20, pullSeconds = 20;
  std::string figures = "1234567890";  // "0" is figure 10
  bool want(char n) const { return figures.find(n) != std::string::npos; }
};

// One build of the installer under test, with the instance that figures
// 1, 2, 5 and 8 share, and its rows.
struct build {
  paths p;
  std::vector<std::string> env;       // the shared instance's
  std::vector<std::string> childEnv;  // what it gives docker's children
  installer inst;
  double probe = 0;  // median bare cost of the probe child
  rows out;

  bool start() {
    std::error_code ec;
    for (const char* dir : {"home", "home-memory", "home-polls", "home-docker", "home-events", "home-page"})
      fs::create_directories(p.tmp / dir, ec);
    env = installerEnv(p, p.tmp / "home");
    // The probe child sees the PATH the installer gives docker's children.
    childEnv = env;
    for (std::string& e : childEnv)
      if (e.starts_with("PATH="))
        e += ":/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin:"
             "/Applications/Docker.app/Contents/Resources/bin";
    if (!startRetrying(inst, p, env)) return false;
    progress(p.installer + ": pid " + std::to_string(inst.pid) + " on port " + std::to_string(inst.port));
    return true;
  }
};

// Every figure for each build. With two builds, each figure is measured for
// one right after the other, so that the load of the moment weighs on both.
void measureAll(std::vector<build*> builds, const options& o) {
  auto each = [&](auto figure) {
    for (build* b : builds) figure(*b);
  };
  each([&](build& b) {
    b.probe = o.want('1') ? statusCost(b.p, b.inst, b.childEnv, o.rounds, b.out)
                          : medianSpawnSeconds((b.p.bin / "docker").string(), b.childEnv, o.rounds);
  });
  // Idle before the load runs, whose last half-open connections can still
  // be accepted seconds after the load has ended.
  if (o.want('5')) each([&](build& b) { idleCpu(b.inst, o.idleSeconds, b.out); });
  if (o.want('8')) each([&](build& b) { openPageIdle(b.inst, b.out); });
  if (o.want('2')) each([&](build& b) { pageThroughput(b.inst, b.p.tmp / "nginx", o.reps, o.wrkSeconds, b.out); });
  if (o.want('3')) each([&](build& b) { startup(b.p, b.env, b.probe, o.starts, b.out); });
  each([&](build& b) { b.inst.stop(); });
  if (o.want('4')) each([&](build& b) { memoryFigures(b.p, b.p.tmp / "home-memory", o.logMiB, b.out); });
  if (o.want('6')) each([&](build& b) { pollBytes(b.p, b.p.tmp / "home-polls", o.logMiB, b.out); });
  if (o.want('7')) each([&](build& b) { dockerPerPoll(b.p, b.p.tmp / "home-docker", o.pullSeconds, b.out); });
  if (o.want('9')) each([&](build& b) { eventLatency(b.p, b.p.tmp / "home-events", b.out); });
  if (o.want('0')) each([&](build& b) { pageRequests(b.p, b.p.tmp / "home-page", b.out); });
}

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
  build afterBuild, beforeBuild;
  paths &after = afterBuild.p, &before = beforeBuild.p;
  std::string standIn;
  options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--installer")
      after.installer = v;
    else if (k == "--before-installer")
      before.installer = v;
    else if (k == "--stand-in")
      standIn = v;
    else if (k == "--empty-with-libs")
      after.emptyWithLibs = before.emptyWithLibs = v;
    else if (k == "--floor-server")
      after.floorServer = before.floorServer = v;
    else if (k == "--installer-env") {
      after.extraEnv.push_back(v);
      before.extraEnv.push_back(v);
    } else if (k == "--figures")
      o.figures = v;
    else if (k == "--reps")
      o.reps = std::atoi(v.c_str());
    else if (k == "--seconds")
      o.wrkSeconds = std::atof(v.c_str());
    else if (k == "--rounds")
      o.rounds = std::atoi(v.c_str());
    else if (k == "--starts")
      o.starts = std::atoi(v.c_str());
    else if (k == "--idle")
      o.idleSeconds = std::atof(v.c_str());
    else if (k == "--log-mb")
      o.logMiB = std::atof(v.c_str());
    else if (k == "--pull-seconds")
      o.pullSeconds = std::atof(v.c_str());
  }
  if (after.installer.empty() || standIn.empty()) {
    std::fprintf(stderr,
                 "usage: %s --installer PATH --stand-in PATH [--before-installer PATH] [--empty-with-libs PATH]\n"
                 "          [--floor-server PATH] [--figures 1234567890] [--reps N] [--seconds S] [--rounds N] [--starts N] [--idle S]\n"
                 "          [--log-mb MB] [--pull-seconds S] [--installer-env NAME=VALUE]...\n",
                 argv[0]);
    return 2;
  }
  std::string loadBefore = loadAverage();

  char tmpl[] = "/tmp/vemra-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path tmp = tmpl;
  std::error_code ec;
  fs::create_directories(tmp / "bin", ec);
  fs::copy_file(standIn, tmp / "bin" / "docker", ec);
  fs::create_symlink(tmp / "bin" / "docker", tmp / "bin" / "xdg-open", ec);
  if (ec) {
    std::fprintf(stderr, "bench: cannot set up %s: %s\n", tmp.c_str(), ec.message().c_str());
    return 1;
  }
  after.bin = before.bin = tmp / "bin";
  after.tmp = tmp / "after";
  before.tmp = tmp / "before";

  int exitCode = 0;
  bool haveBefore = !before.installer.empty();
  std::vector<build*> builds;
  if (afterBuild.start()) {
    builds.push_back(&afterBuild);
  } else {
    std::fprintf(stderr, "bench: the installer did not start\n");
    exitCode = 1;
  }
  if (haveBefore) {
    if (beforeBuild.start()) {
      builds.push_back(&beforeBuild);
    } else {
      std::fprintf(stderr, "bench: the earlier installer did not start\n");
      exitCode = 1;
    }
  }
  if (!builds.empty()) measureAll(builds, o);
  fs::remove_all(tmp, ec);

  std::puts("");
  printMachine(loadBefore);
  std::puts("");
  printTable(afterBuild.out, haveBefore ? &beforeBuild.out : nullptr);
  return exitCode;
}
