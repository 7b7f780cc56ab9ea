#include "real_docker_support.h"

#include <chrono>
#include <cstdlib>

namespace real_docker {

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

std::string harness() { return envOr("VEMRA_REAL_DOCKER_HARNESS"); }
std::string harnessState() { return envOr("VEMRA_REAL_DOCKER_STATE"); }
std::string imageRegistry() { return envOr("VEMRA_TEST_REGISTRY"); }

processResult run(const std::vector<std::string>& argv, const std::string& dir, outputMode mode) {
  command c;
  c.path = argv[0].find('/') == std::string::npos ? lookPath(argv[0], currentPath()) : argv[0];
  c.args.assign(argv.begin() + 1, argv.end());
  c.env = currentEnvironment();
  c.env.push_back("VEMRA_IMAGE_REGISTRY=" + imageRegistry());
  c.dir = dir;
  c.output = mode;
  c.timeLimit = std::chrono::minutes(5);
  return runProcess(c);
}

bool daemonAnswers() { return run({"docker", "version", "--format", "{{.Server.Version}}"}).ok(); }

}  // namespace real_docker
