// 3. Start-up: from posix_spawn to the line that names the port, less the
// probe child the installer waits for before it prints it.
#include "figures.h"

namespace bench {

// Each start is paired with a start of an empty program linked with the
// same libraries, so that background load weighs on both alike.
void startup(const paths& p, const std::vector<std::string>& env, double probeSeconds, int runs, rows& out) {
  progress("3. start-up, " + std::to_string(runs) + " starts");
  std::vector<double> times, empty;
  std::vector<char*> envp = envPointers(env);
  for (int i = 0; i < runs; ++i) {
    installer inst;
    if (inst.start(p, env)) times.push_back(inst.startSeconds);
    if (!p.emptyWithLibs.empty()) empty.push_back(bareSpawnSeconds(p.emptyWithLibs, envp.data()));
  }
  if (times.empty()) {
    out.push_back({"3. start-up line, less the probe", "installer did not start", "-", "-", "< 5 ms", "-"});
    return;
  }
  double net = median(times) - probeSeconds;
  std::string against = "start-up line " + ms(median(times)) + " less probe child " + ms(probeSeconds);
  std::string ratio = "-";
  if (!empty.empty()) {
    against += "; empty program linked like it " + ms(median(empty));
    ratio = fmt("%.2f", net / median(empty));
  }
  out.push_back({"3. start-up line, less the probe", ms(net), against, ratio, "< 5 ms", verdict(net < 0.005)});
}

}  // namespace bench
