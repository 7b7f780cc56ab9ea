// 1. What a status request costs against its floor: the request starts one
// child ("docker compose version" while the page checks Docker), so it can
// never cost less than starting and waiting for that child. Beside it, the
// same request to the floor server shows what is left once the installer's
// own work is taken away: the request's way through the kernel and the
// child's watched start and end.
#include "figures.h"

namespace bench {

namespace {

// One pass: after 30 rounds of warm-up, `rounds` rounds of a bare child,
// then GET "/api/status" on `port`. Alternating keeps background load from
// favouring either one.
struct pass {
  std::vector<double> bare, request;
  int errors = 0;
  int connections = 0;
};

pass alternate(const paths& p, const std::vector<std::string>& childEnv, int port, int rounds) {
  std::vector<char*> envp = envPointers(childEnv);
  std::string standIn = (p.bin / "docker").string();
  httpClient client(port);
  pass out;
  for (int i = 0; i < rounds + 30; ++i) {
    double b = bareSpawnSeconds(standIn, envp.data());
    auto t0 = steady::now();
    if (client.request("GET", "/api/status") != 200) ++out.errors;
    double r = secondsSince(t0);
    if (i < 30) continue;
    out.bare.push_back(b);
    out.request.push_back(r);
  }
  out.connections = client.connections;
  return out;
}

std::string errorCount(int errors) { return errors ? ", " + std::to_string(errors) + " errors" : ""; }

// The same request to the floor server, the least one that can answer it: it
// starts and watches the child as the installer does (floor_server.c). Its
// own pass, after the installer's, so that the installer's requests keep
// coming one right after a bare child, two milliseconds apart: a longer
// pause before a request makes it slower. Compare the two ratios: the
// machine's speed can change between the passes.
void floorCost(const paths& p, const std::vector<std::string>& childEnv, int rounds, rows& out) {
  paths fp = p;
  fp.installer = p.floorServer;
  installer floor;
  if (!floor.start(fp, childEnv)) {
    progress("the floor server did not start");
    return;
  }
  pass f = alternate(p, childEnv, floor.port, rounds);
  out.push_back({"1. the same request to the floor server",
                 ms(median(f.request)) + ", p99 " + ms(percentile(f.request, 0.99)) + errorCount(f.errors),
                 "posix_spawn+wait " + ms(median(f.bare)) + " in the same pass",
                 fmt("%.2f", median(f.request) / median(f.bare)), "-", "-"});
}

}  // namespace

double statusCost(const paths& p, const installer& inst, const std::vector<std::string>& childEnv, int rounds,
                  rows& out) {
  progress("1. status request against a bare posix_spawn of the same child (" + std::to_string(rounds) + " rounds)");
  pass s = alternate(p, childEnv, inst.port, rounds);
  double bareMedian = median(s.bare);
  double ratio = median(s.request) / bareMedian;
  // The client keeps its connection when the server does; a server that
  // closes after each answer pays for a new connection in every request.
  out.push_back({"1. GET /api/status (client keeps alive)",
                 ms(median(s.request)) + ", p99 " + ms(percentile(s.request, 0.99)) + errorCount(s.errors) + ", " +
                     std::to_string(s.connections) + " connections",
                 "posix_spawn+wait " + ms(bareMedian) + ", p99 " + ms(percentile(s.bare, 0.99)), fmt("%.2f", ratio),
                 "ratio ≤ 1.10", verdict(ratio <= 1.10 && s.errors == 0)});
  if (!p.floorServer.empty()) floorCost(p, childEnv, rounds, out);
  return bareMedian;
}

}  // namespace bench
