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

// Each question the manage view asks Docker must answer within this, or
// the view waits for it.
constexpr std::chrono::seconds stackQuestionLimit{10};

std::optional<uint64_t> dataBytes(const std::string& workDir) {
  processResult df = dockerAnswer(workDir, {"system", "df", "-v", "--format", "json"}, stackQuestionLimit);
  if (!df.ok()) return std::nullopt;
  return projectVolumeBytes(parseDiskUsage(df.output), stackProject);
}

std::vector<installedService> services(const std::string& workDir) {
  processResult ps = dockerAnswer(workDir, {"compose", "ps", "--all", "--format", "json"}, stackQuestionLimit);
  psAnswer containers = ps.ok() ? parseComposePs(ps.output) : psAnswer{};
  std::vector<std::string> args = {"image", "inspect"};
  for (const containerStatus& c : containers.containers)
    if (!c.Image.empty() && std::find(args.begin() + 2, args.end(), c.Image) == args.end()) args.push_back(c.Image);
  imageInspectAnswer images;
  // An image the engine lacks makes the status 1 while the others are
  // still described: the answer is read whatever the status.
  if (args.size() > 2) images = parseImageInspect(dockerAnswer(workDir, args, stackQuestionLimit).output);
  return installedServices(containers, images);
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
  std::future<std::optional<uint64_t>> disk = std::async(std::launch::async, dataBytes, workDir);
  view.services = services(workDir);
  backupCatalogue catalogue = readBackupCatalogue(backupsFolder(workDir));
  if (const backupFile* newest = newestBackup(catalogue)) view.lastBackup = *newest;
  view.dataBytes = disk.get();
  return view;
}
