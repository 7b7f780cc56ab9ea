// 1. What a status request costs against its floor: the request starts one
// child ("docker compose version" while the page checks Docker), so it can
// never cost less than starting and waiting for that child.
#include "figures.h"

namespace bench {

double statusCost(const paths& p, const installer& inst, const std::vector<std::string>& childEnv, int rounds,
                  rows& out) {
  progress("1. status request against a bare posix_spawn of the same child (" + std::to_string(rounds) + " rounds)");
  std::vector<char*> envp = envPointers(childEnv);
  std::string standIn = (p.bin / "docker").string();
  httpClient client(inst.port);
  std::vector<double> bare, status;
  int errors = 0;
  // Alternating the two keeps background load from favouring either one.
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
  return bareMedian;
}

}  // namespace bench
