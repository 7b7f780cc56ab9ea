/*
 * Finds the docker program, builds the commands that run it and words their failures.
 * dockerCommand is the centre: it takes the program from dockerPath, the environment with a longer
 * PATH, and the time limit from limitOf; dockerProbe and dockerAnswer start from what it returns,
 * and runProcess carries it out. Program, PATH and limits are read again for each command, so
 * nothing is kept here between calls.
 */
#include "docker.h"

#include <sys/stat.h>

#include <cstdlib>

std::string dockerPath() { return findDocker(currentPath(), dockerSearchDirs); }

std::string findDocker(const std::string& pathValue, std::span<const std::string_view> searchDirs) {
  if (std::string found = lookPath("docker", pathValue); !found.empty()) return found;
  for (std::string_view dir : searchDirs) {
    std::string candidate = std::string(dir) + "/docker";
    struct stat sb;
    // The fallback asks just whether the entry exists; stat follows links, so a dangling link is
    // passed over.
    if (stat(candidate.c_str(), &sb) == 0) return candidate;
  }
  return "docker";
}

std::string extendedPath(const std::string& current) {
  std::string path = current;
  for (std::string_view dir : dockerSearchDirs) {
    path += ':';
    path += dir;
  }
  return path;
}

int64_t testedValue(std::string_view name, int64_t value, const char* testLimits) {
  // "name=n,name=n": the last entry for the name wins.
  for (std::string_view rest = testLimits ? testLimits : ""; !rest.empty();) {
    size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || entry.substr(0, eq) != name) continue;
    std::string_view digits = entry.substr(eq + 1);
    // Nine digits at most fit a 32-bit long, so stol cannot throw. A malformed entry leaves the
    // value found so far: "ps=800,ps=x" gives 800, and so does "ps=800,ps=0".
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos)
      continue;
    if (long n = std::stol(std::string(digits)); n > 0) value = n;
  }
  return value;
}

std::chrono::milliseconds testedLimit(std::string_view name, std::chrono::milliseconds limit, const char* testLimits) {
  return std::chrono::milliseconds(testedValue(name, limit.count(), testLimits));
}

std::chrono::milliseconds testedLimit(std::string_view name, std::chrono::milliseconds limit) {
  return testedLimit(name, limit, std::getenv(testLimitsVariable));
}

std::chrono::milliseconds limitOf(dockerCall call) {
  for (const dockerLimit& l : dockerLimits)
    if (l.call == call) return testedLimit(l.name, l.limit);
  return std::chrono::minutes(1);  // every kind has its entry; never reached
}

command dockerCommand(dockerCall call, const std::string& workDir, const std::vector<std::string>& args) {
  command cmd;
  cmd.path = dockerPath();
  cmd.args = args;
  cmd.env = currentEnvironment();
  std::string pathEntry = "PATH=" + extendedPath(currentPath());
  bool replaced = false;
  for (std::string& e : cmd.env) {
    // The '=' in the prefix keeps a variable such as PATH_INFO from being taken for PATH.
    if (e.compare(0, 5, "PATH=") == 0) {
      e = pathEntry;
      replaced = true;
      break;
    }
  }
  if (!replaced) cmd.env.push_back(pathEntry);
  cmd.dir = workDir;
  cmd.timeLimit = limitOf(call);
  return cmd;
}

command dockerProbe() { return dockerCommand(dockerCall::probe, "", {"compose", "version"}); }

bool checkDocker() { return runProcess(dockerProbe()).ok(); }

processResult dockerAnswer(dockerCall call, const std::string& workDir, const std::vector<std::string>& args,
                           size_t keepLast) {
  command cmd = dockerCommand(call, workDir, args);
  // Warnings on standard error would otherwise mix with the answer that the caller parses.
  cmd.output = outputMode::stdoutOnly;
  cmd.keepLast = keepLast;
  return runProcess(cmd);
}

std::string noAnswerText(const processResult& timedOut) { return "Docker non risponde (" + timedOut.error + ")"; }

std::string describeCall(const streamOutcome& ended) {
  if (ended.timedOut()) return noAnswerText(ended.process);
  return ended.describe();
}
