// 8. An idle connection, as a page holds it between its requests (kept
// alive after an answer), and a connection a browser opens ahead of need (a
// preconnect) and never sends a request on. Counted as the installer's
// context switches over every thread (each one a wake-up) and its CPU
// ticks, over 4 s from 0.1 s after the answer or the connect: less than the installer's 5 s idle time, after which it
// closes either connection. Meanwhile the benchmark watches the connection,
// to tell when the server closed it.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "figures.h"

namespace bench {
namespace {

struct cost {
  long ticks = 0, wakeups = 0;
  double closedAfter = -1;  // seconds into the wait; -1: still open
};

// Waits `seconds` watching `fd` (the server closing it ends the watch, not
// the wait), and returns what the installer spent meanwhile.
cost over(pid_t pid, double seconds, int fd) {
  long t0 = cpuTicks(pid);
  std::map<pid_t, long> w0 = threadSwitches(pid);
  auto start = steady::now();
  cost c;
  while (secondsSince(start) < seconds) {
    double left = seconds - secondsSince(start);
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (c.closedAfter < 0 && fd >= 0 && poll(&p, 1, static_cast<int>(left * 1000) + 1) > 0) {
      char b;
      if (recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) c.closedAfter = secondsSince(start);
      continue;
    }
    sleepSeconds(std::max(0.0, seconds - secondsSince(start)));
  }
  long t1 = cpuTicks(pid);
  c.ticks = t1 - t0;
  c.wakeups = wakeupsBetween(w0, threadSwitches(pid));
  return c;
}

std::string describe(cost c, double seconds) {
  return std::to_string(c.wakeups) + " wake-ups (" + fmt("%.0f", static_cast<double>(c.wakeups) / seconds) + "/s), " +
         std::to_string(c.ticks) + " ticks";
}

std::string closing(cost c, double seconds) {
  return c.closedAfter < 0 ? "the server kept it open for " + fmt("%.0f s", seconds)
                           : "the server closed it after " + fmt("%.1f s", c.closedAfter);
}

}  // namespace

void openPageIdle(const installer& inst, rows& out) {
  const double seconds = 4;
  progress("8. wake-ups with an idle kept-alive connection, and with a connection that never sends, " +
           fmt("%.0f s", seconds) + " each");
  sleepSeconds(1.0);  // let earlier connections end
  {
    // As a page between two requests: one request, then the connection is
    // held for as long as the server keeps it.
    httpClient tab(inst.port);
    tab.request("GET", "/api/progress?from=0");
    bool kept = tab.connected();
    // What answering cost (a closed connection's last steps) belongs to the
    // request, not to the idle connection.
    sleepSeconds(0.1);
    cost c = over(inst.pid, seconds, tab.socket());
    out.push_back({"8. idle keep-alive connection, 4 s after a request",
                   describe(c, seconds) + "; " +
                       (kept ? closing(c, seconds) : "no such connection: the server closes after its answer"),
                   "the installer closes an idle connection after 5 s", "-",
                   "0 wake-ups, 0 ticks", verdict(kept && c.ticks == 0 && c.wakeups == 0)});
  }
  sleepSeconds(1.5);
  {
    httpClient preconnect(inst.port);
    if (!preconnect.connectNow()) {
      out.push_back({"8. connection that never sends, 4 s", "could not connect", "-", "-", "-", "-"});
      return;
    }
    // Accepting it (one wake-up) is the cost of opening it, not of its idling.
    sleepSeconds(0.1);
    cost c = over(inst.pid, seconds, preconnect.socket());
    out.push_back({"8. connection that never sends, 4 s", describe(c, seconds) + "; " + closing(c, seconds),
                   "from 0.1 s after the connect", "-",
                   "0 wake-ups, 0 ticks", verdict(c.ticks == 0 && c.wakeups == 0)});
  }
  sleepSeconds(1.5);  // the preconnect's thread (in a build that has one) ends with its wait
}

}  // namespace bench
