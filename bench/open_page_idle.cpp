// 8. A page that is open and idle between its polls, and a connection a
// browser opens ahead of need (a preconnect) and never sends a request on.
// Counted as the installer's context switches over every thread (each one a
// wake-up) and its CPU ticks, over 4 s: less than the library's 5 s wait
// for a request, after which it closes an idle connection.
#include "figures.h"

namespace bench {
namespace {

struct cost {
  long ticks = 0, wakeups = 0;
};

cost over(pid_t pid, double seconds) {
  long t0 = cpuTicks(pid);
  std::map<pid_t, long> w0 = threadSwitches(pid);
  sleepSeconds(seconds);
  long t1 = cpuTicks(pid);
  return {t1 - t0, wakeupsBetween(w0, threadSwitches(pid))};
}

std::string describe(cost c, double seconds) {
  return std::to_string(c.wakeups) + " wake-ups (" + fmt("%.0f", static_cast<double>(c.wakeups) / seconds) + "/s), " +
         std::to_string(c.ticks) + " ticks";
}

}  // namespace

void openPageIdle(const installer& inst, rows& out) {
  const double seconds = 4;
  progress("8. wake-ups with a page open and idle, and with a preconnect, " + fmt("%.0f s", seconds) + " each");
  sleepSeconds(1.0);  // let the threads of earlier connections end
  {
    // As a polling tab: one request, then the connection is held for as
    // long as the server keeps it (a browser closes it when told to).
    httpClient tab(inst.port);
    tab.request("GET", "/api/progress?from=0");
    bool kept = tab.connected();
    // A closed connection's thread ends a moment after the answer: its
    // wake-ups belong to the request, not to the idle page.
    sleepSeconds(0.1);
    cost c = over(inst.pid, seconds);
    out.push_back({"8. page open, idle 4 s after a poll", describe(c, seconds),
                   kept ? "the server kept the connection open" : "the server closed the connection after its answer",
                   "-", "0 ticks, no wake-ups", verdict(c.ticks == 0 && c.wakeups == 0)});
  }
  sleepSeconds(1.5);
  {
    httpClient preconnect(inst.port);
    if (!preconnect.connectNow()) {
      out.push_back({"8. preconnect, idle 4 s, no request", "could not connect", "-", "-", "-", "-"});
      return;
    }
    cost c = over(inst.pid, seconds);
    out.push_back({"8. preconnect, idle 4 s, no request", describe(c, seconds),
                   "the library waits up to 5 s for a first request", "-", "(no goal)", "-"});
  }
  sleepSeconds(1.5);  // the preconnect's thread ends with its 5 s wait
}

}  // namespace bench
