#include "docker.h"

#include <sys/stat.h>

std::string dockerPath() { return findDocker(currentPath(), dockerSearchDirs); }

std::string findDocker(const std::string& pathValue, std::span<const std::string_view> searchDirs) {
  if (std::string found = lookPath("docker", pathValue); !found.empty()) return found;
  for (std::string_view dir : searchDirs) {
    std::string candidate = std::string(dir) + "/docker";
    struct stat sb;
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

command dockerCmd(const std::vector<std::string>& args) {
  command cmd;
  cmd.path = dockerPath();
  cmd.args = args;
  cmd.env = currentEnvironment();
  std::string pathEntry = "PATH=" + extendedPath(currentPath());
  bool replaced = false;
  for (std::string& e : cmd.env) {
    if (e.compare(0, 5, "PATH=") == 0) {
      e = pathEntry;
      replaced = true;
      break;
    }
  }
  if (!replaced) cmd.env.push_back(pathEntry);
  return cmd;
}

command dockerProbe() {
  command cmd = dockerCmd({"compose", "version"});
  cmd.timeLimit = dockerProbeLimit;
  return cmd;
}

bool checkDocker() { return runProcess(dockerProbe()).ok(); }

processResult dockerAnswer(const std::string& workDir, const std::vector<std::string>& args,
                           std::chrono::milliseconds limit, size_t keepLast) {
  command cmd = dockerCmd(args);
  cmd.dir = workDir;
  cmd.output = outputMode::stdoutOnly;
  cmd.timeLimit = limit;
  cmd.keepLast = keepLast;
  return runProcess(cmd);
}
