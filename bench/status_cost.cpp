// 1. What a status request costs against its floor: the request starts one
// child ("docker compose version" while the page checks Docker), so it can
// never cost less than starting and waiting for that child. Beside it, the
// same request to the floor server shows what is left once the installer's
// own work is taken away: the request's way through the kernel and the
// child's watched start and end.
#include "figures.h"

namespace bench {

namespace {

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
  std::vector<char*> envp = envPointers(childEnv);
  std::string standIn = (p.bin / "docker").string();
  httpClient client(floor.port);
  std::vector<double> bare, least;
  int errors = 0;
  for (int i = 0; i < rounds + 30; ++i) {
    double b = bareSpawnSeconds(standIn, envp.data());
    auto t0 = steady::now();
    if (client.request("GET", "/api/status") != 200) ++errors;
    double f = secondsSince(t0);
    if (i < 30) continue;
    bare.push_back(b);
    least.push_back(f);
  }
  double ratio = median(least) / median(bare);
  out.push_back({"1. the same request to the floor server",
                 ms(median(least)) + ", p99 " + ms(percentile(least, 0.99)) +
                     (errors ? ", " + std::to_string(errors) + " errors" : ""),
                 "posix_spawn+wait " + ms(median(bare)) + " in the same pass",
                 fmt("%.2f", ratio), "-", "-"});
}

}  // namespace

double statusCost(const paths& p, const installer& inst, const std::vector<std::string>& childEnv, int rounds,
                  rows& out) {
  progress("1. status request against a bare posix_spawn of the same child (" + std::to_string(rounds) + " rounds)");
  std::vector<char*> envp = envPointers(childEnv);
  std::string standIn = (p.bin / "docker").string();
  httpClient client(inst.port);
  std::vector<double> bare, status;
  int errors = 0;
  // Alternating keeps background load from favouring either one.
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
  // The client keeps its connection when the server does; a server that
  // closes after each answer pays for a new connection in every request.
  out.push_back({"1. GET /api/status (client keeps alive)",
                 ms(median(status)) + ", p99 " + ms(percentile(status, 0.99)) +
                     (errors ? ", " + std::to_string(errors) + " errors" : "") + ", " +
                     std::to_string(client.connections) + " connections",
                 "posix_spawn+wait " + ms(bareMedian) + ", p99 " + ms(percentile(bare, 0.99)), fmt("%.2f", ratio),
                 "ratio ≤ 1.10", verdict(ratio <= 1.10 && errors == 0)});
  if (!p.floorServer.empty()) floorCost(p, childEnv, rounds, out);
  return bareMedian;
}

}  // namespace bench
