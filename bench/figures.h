// The figures, one file each. Every figure adds its rows to `out`; a row's
// figure name does not depend on what was measured, so that the rows of two
// builds of the installer can be set side by side.
#pragma once

#include "support.h"

namespace bench {

/// 1. GET /api/status against a bare posix_spawn + wait of the child it
/// starts (status_cost.cpp). `childEnv` is the environment the installer
/// gives docker's children. Returns the median cost of that bare child.
double statusCost(const paths& p, const installer& inst, const std::vector<std::string>& childEnv, int rounds,
                  rows& out);

/// 2. Requests per second for the page and the status, beside nginx
/// (page_throughput.cpp).
void pageThroughput(const installer& inst, const fs::path& nginxDir, int reps, double seconds, rows& out);

/// 3. Time to the start-up line, less the probe child (startup.cpp).
void startup(const paths& p, const std::vector<std::string>& env, double probeSeconds, int runs, rows& out);

/// 4. Resident memory idle, during a run with a large log, and after it
/// (memory.cpp).
void memoryFigures(const paths& p, const fs::path& home, double logMiB, rows& out);

/// 5. CPU and wake-ups of an installer with no connection (idle_cpu.cpp).
void idleCpu(const installer& inst, double seconds, rows& out);

/// 6. Bytes per poll of the status against the progress route, with a
/// large log, while it grows and once it is still (poll_bytes.cpp).
void pollBytes(const paths& p, const fs::path& home, double logMiB, rows& out);

/// 7. Docker processes the installer starts, per minute, while a page polls
/// during a run, beside the run's own steps (docker_per_poll.cpp).
void dockerPerPoll(const paths& p, const fs::path& home, double pullSeconds, rows& out);

/// 8. Wake-ups and CPU with an idle connection: kept alive after an answer,
/// as a page holds it between requests, and a preconnect that never sends
/// a request (open_page_idle.cpp).
void openPageIdle(const installer& inst, rows& out);

/// 9. From a log line the child writes to the page having it: pushed on the
/// event stream, or seen by a page polling every 1.5 s where there is none
/// (event_latency.cpp).
void eventLatency(const paths& p, const fs::path& home, rows& out);

/// 10. The requests the page, in headless Chromium, makes while it follows
/// a run (page_requests.cpp).
void pageRequests(const paths& p, const fs::path& home, rows& out);

}  // namespace bench
