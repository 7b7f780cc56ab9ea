// 5. An installer nobody talks to: no connection, no run.
#include "figures.h"

namespace bench {

void idleCpu(const installer& inst, double seconds, rows& out) {
  progress("5. idle CPU over " + fmt("%.0f s", seconds));
  sleepSeconds(1.0);  // let the threads of earlier connections end
  long t0 = cpuTicks(inst.pid), w0 = wakeups(inst.pid);
  sleepSeconds(seconds);
  long t1 = cpuTicks(inst.pid), w1 = wakeups(inst.pid);
  out.push_back({"5. CPU idle " + fmt("%.0f s", seconds) + ", no connection",
                 std::to_string(t1 - t0) + " ticks, " + std::to_string(w1 - w0) + " wake-ups", "-", "-", "0 ticks",
                 verdict(t1 - t0 == 0)});
}

}  // namespace bench
