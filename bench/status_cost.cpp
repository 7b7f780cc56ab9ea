// 1. What a status request costs against its floor: the request starts one
// child ("docker compose version" while the page checks Docker), so it can
// never cost less than starting and waiting for that child. Beside it, the
// same request to the floor server shows what is left once the installer's
// own work is taken away: the request's way through the kernel and the
// child's watched start and end.
#include "figures.h"

namespace bench {

double statusCost(const paths& p, const installer& inst, const std::vector<std::string>& childEnv, int rounds,
                  rows& out) {
  progress("1. status request against a bare posix_spawn of the same child (" + std::to_string(rounds) + " rounds)");
  std::vector<char*> envp = envPointers(childEnv);
  std::string standIn = (p.bin / "docker").string();
  httpClient client(inst.port);
  // The floor: the same request to the least server that can answer it,
  // which starts and watches the child as the installer does (floor_server.c).
  installer floor;
  std::optional<httpClient> floorClient;
  if (!p.floorServer.empty()) {
    paths fp = p;
    fp.installer = p.floorServer;
    if (floor.start(fp, childEnv))
      floorClient.emplace(floor.port);
    else
      progress("the floor server did not start");
  }
  std::vector<double> bare, status, least;
  int errors = 0, floorErrors = 0;
  // Alternating keeps background load from favouring any of them.
  for (int i = 0; i < rounds + 30; ++i) {
    double b = bareSpawnSeconds(standIn, envp.data());
    auto t0 = steady::now();
    int code = client.request("GET", "/api/status");
    double s = secondsSince(t0);
    if (code != 200) ++errors;
    double f = 0;
    if (floorClient) {
      auto t1 = steady::now();
      if (floorClient->request("GET", "/api/status") != 200) ++floorErrors;
      f = secondsSince(t1);
    }
    if (i < 30) continue;  // warm-up
    bare.push_back(b);
    status.push_back(s);
    if (floorClient) least.push_back(f);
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
  if (floorClient)
    out.push_back({"1. the same request to the floor server",
                   ms(median(least)) + ", p99 " + ms(percentile(least, 0.99)) +
                       (floorErrors ? ", " + std::to_string(floorErrors) + " errors" : ""),
                   "posix_spawn+wait " + ms(bareMedian) + "; installer over floor " +
                       fmt("%.3f", (median(status) - median(least)) * 1000) + " ms",
                   fmt("%.2f", median(least) / bareMedian), "-", "-"});
  return bareMedian;
}

}  // namespace bench
