/*
 * Turns the harness's environment variables into settings, and runs docker and other programs for
 * the tests with them. The fixture's SetUp first checks that the harness is present, then asks the
 * engine for an answer through run(), and only then builds the PATH that an installer gets.
 * Nothing is cached: each call reads the environment again.
 */
#include "real_docker_support.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace real_docker {

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // A variable set to an empty string yields "", not the fallback; only an unset one does.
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

void addComposeOverride(const std::string& workDir, bool unhealthySoon) {
  std::filesystem::create_directories(workDir);
  // The six-space indent nests these keys under the backend's healthcheck. Ten retries at 1s give
  // a verdict after roughly ten seconds plus the checks' own time.
  std::string backend = unhealthySoon ? "      interval: 1s\n"
                                        "      retries: 10\n"
                                      : "      start_period: 300s\n"
                                        "      start_interval: 1s\n";
  testing_support::writeFile(workDir + "/docker-compose.override.yml",
                             "services:\n"
                             "  postgres:\n"
                             "    healthcheck:\n"
                             "      start_period: 300s\n"
                             "      start_interval: 1s\n"
                             "  backend:\n"
                             "    healthcheck:\n" +
                                 backend);
}

// Formatting a Server field makes docker contact the engine, so a client without a daemon fails.
bool daemonAnswers() { return run({"docker", "version", "--format", "{{.Server.Version}}"}).ok(); }

void realDockerTest::SetUp() {
  if (harness().empty() || envOr("DOCKER_HOST").empty()) {
    // FAIL and GTEST_SKIP both return from SetUp here, leaving `path` empty, hence ready().
    if (envOr("CI") == "true") FAIL() << "started without the real-Docker harness";
    GTEST_SKIP() << "start this program through ctest -L real_docker (tests/real_docker/harness.sh exec)";
  }
  ASSERT_TRUE(daemonAnswers()) << "the test engine does not answer";
  std::string bin = tools / "bin";
  std::filesystem::create_directories(bin);
  for (const char* tool : {"open", "xdg-open", "osascript", "zenity"})
    std::filesystem::create_symlink(std::string(FAKES_DIR) + "/recorder", bin + "/" + tool);
  // `bin` comes first so its four links shadow the system's tools; docker has no link there and
  // resolves further along.
  path = bin + ":/usr/local/bin:/usr/bin:/bin";
}

}  // namespace real_docker
