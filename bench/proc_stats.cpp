/*
 * Picks figures out of the text that Linux keeps under /proc, by line prefix or by field position.
 * Nothing is stored between calls, so a span is measured by taking one reading before it and one
 * after. threadSwitches supplies the per-thread counts that wakeups adds up, and two of its maps
 * are what wakeupsBetween compares.
 */
#include "proc_stats.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace bench {

namespace fs = std::filesystem;

memory readMemory(pid_t pid) {
  memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  auto field = [&](const char* name, double& to) {
    // atof skips the blanks after the name and stops at the unit; a field that never appears keeps
    // its 0.
    if (line.rfind(name, 0) == 0) to = std::atof(line.c_str() + std::strlen(name));
  };
  while (std::getline(in, line)) {
    field("VmHWM:", m.peakKiB);
    field("VmRSS:", m.nowKiB);
    field("RssAnon:", m.privateKiB);
  }
  return m;
}

bool resetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  // The write is buffered, so a refusal by the kernel shows in the stream's state only after the
  // flush.
  out.flush();
  return static_cast<bool>(out);
}

long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may itself contain blanks and parentheses, so fields are counted from the
  // last ')'.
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

std::map<pid_t, long> threadSwitches(pid_t pid) {
  std::map<pid_t, long> threads;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(dir, ec)) {
    long total = 0;
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atol(line.c_str() + 24);
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) total += std::atol(line.c_str() + 27);
    }
    threads[static_cast<pid_t>(std::atol(task.path().filename().c_str()))] = total;
  }
  return threads;
}

long wakeups(pid_t pid) {
  long total = 0;
  for (const auto& [tid, switches] : threadSwitches(pid)) total += switches;
  return total;
}

long wakeupsBetween(const std::map<pid_t, long>& earlier, const std::map<pid_t, long>& later) {
  long total = 0;
  for (const auto& [tid, switches] : later) {
    auto it = earlier.find(tid);
    // A thread missing from the earlier reading counts from 0: {10:5, 11:7} then {10:9, 12:3}
    // gives 4 + 3 = 7.
    total += switches - (it == earlier.end() ? 0 : it->second);
  }
  return total;
}

}  // namespace bench
