#include "stack_probe.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <vector>

#include "backup_catalogue.h"
#include "compose_ps.h"
#include "disk_usage.h"
#include "docker.h"
#include "image_inspect.h"
#include "stack.h"

namespace {

// What one of the questions learnt, and whether Docker answered it.
template <typename T>
struct learnt {
  T value;
  bool answered = true;
};

learnt<std::optional<uint64_t>> dataBytes(const std::string& workDir) {
  processResult df = dockerAnswer(dockerCall::stack, workDir, {"system", "df", "-v", "--format", "json"});
  if (!df.ok()) return {std::nullopt, df.ending != processEnding::timedOut};
  return {projectVolumeBytes(parseDiskUsage(df.output), stackProject)};
}

learnt<std::vector<installedService>> services(const std::string& workDir) {
  processResult ps = dockerAnswer(dockerCall::stack, workDir, {"compose", "ps", "--all", "--format", "json"});
  if (ps.ending == processEnding::timedOut) return {installedServices({}, {}), false};
  psAnswer containers = ps.ok() ? parseComposePs(ps.output) : psAnswer{};
  std::vector<std::string> args = {"image", "inspect"};
  for (const containerStatus& c : containers.containers)
    if (!c.Image.empty() && std::find(args.begin() + 2, args.end(), c.Image) == args.end()) args.push_back(c.Image);
  imageInspectAnswer images;
  // An image the engine lacks makes the status 1 while the others are
  // still described: the answer is read whatever the status.
  bool answered = true;
  if (args.size() > 2) {
    processResult inspect = dockerAnswer(dockerCall::stack, workDir, args);
    answered = inspect.ending != processEnding::timedOut;
    images = parseImageInspect(inspect.output);
  }
  return {installedServices(containers, images), answered};
}

}  // namespace

std::string confirmationHostname(const existingInstall& existing) {
  return applyDefaults(existing.settings).Hostname;
}

stackView probeStack(const std::string& workDir) {
  stackView view;
  view.workDir = workDir;
  std::optional<existingInstall> existing = readExistingInstall(workDir);
  if (!existing) return view;
  view.installed = true;
  view.url = installedURL(*existing);
  // "system df -v" sizes every volume and is the slowest question; it runs
  // beside the two that depend on each other.
  std::future<learnt<std::optional<uint64_t>>> disk = std::async(std::launch::async, dataBytes, workDir);
  learnt<std::vector<installedService>> containers = services(workDir);
  view.services = std::move(containers.value);
  backupCatalogue catalogue = readBackupCatalogue(backupsFolder(workDir));
  if (const backupFile* newest = newestBackup(catalogue)) view.lastBackup = *newest;
  learnt<std::optional<uint64_t>> bytes = disk.get();
  view.dataBytes = bytes.value;
  view.dockerAnswers = containers.answered && bytes.answered;
  return view;
}
