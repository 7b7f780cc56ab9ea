#include "run_progress.h"

#include <algorithm>

#include "stack.h"

namespace {

// Sizes come from another program's output: a sum of absurd ones stops at
// the largest figure instead of wrapping round.
uint64_t saturatingSum(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

bool hasStarted(const std::string& container) {
  return container == "started" || container == "running" || container == "healthy" || container == "unhealthy" ||
         container == "restarting" || container == "exited";
}

bool pullUnderWay(const std::string& downloadState) {
  return downloadState == "pulling" || downloadState == "downloading";
}

}  // namespace

namespace {

// Each step's id and its words, in one table.
struct stepName {
  runStep step;
  const char* id;
  const char* label;
};
constexpr stepName stepNames[] = {
    {runStep::files, "files", "File di configurazione"},
    {runStep::download, "download", "Download delle immagini"},
    {runStep::start, "start", "Avvio dei container"},
    {runStep::ready, "ready", "Attesa che tutto sia pronto"},
    {runStep::stop, "stop", "Arresto dei container"},
    {runStep::backup, "backup", "Backup dei dati"},
    {runStep::verify, "verify", "Verifica del backup"},
    {runStep::restore, "restore", "Ripristino dei dati"},
    {runStep::rollback, "rollback", "Ritorno alla versione precedente"},
    {runStep::remove, "remove", "Rimozione di vemra"},
};

const stepName& nameOf(runStep step) {
  for (const stepName& n : stepNames)
    if (n.step == step) return n;
  return stepNames[0];  // every step is in the table
}

}  // namespace

const char* stepId(runStep step) { return nameOf(step).id; }

const char* stepLabel(runStep step) { return nameOf(step).label; }

const char* stepStateName(stepState st) {
  switch (st) {
    case stepState::pending: return "pending";
    case stepState::running: return "running";
    case stepState::done: return "done";
    case stepState::failed: return "failed";
    case stepState::skipped: return "skipped";
  }
  return "";
}

runProgress::runProgress(std::vector<runStep> steps) {
  for (runStep step : steps) stepList.push_back({step, stepState::pending});
  for (const stackService& service : stackServices) {
    serviceProgress s;
    s.name = service.name;
    svc.push_back(std::move(s));
  }
}

void runProgress::setStep(runStep step, stepState st) {
  for (stepProgress& s : stepList)
    if (s.step == step) {
      s.state = st;
      return;
    }
  stepList.push_back({step, st});
}

stepState runProgress::stepOf(runStep step) const {
  for (const stepProgress& s : stepList)
    if (s.step == step) return s.state;
  return stepState::pending;
}

void runProgress::skipPending() {
  for (stepProgress& s : stepList)
    if (s.state == stepState::pending) s.state = stepState::skipped;
}

std::optional<runStep> runProgress::failedStep() const {
  for (const stepProgress& s : stepList)
    if (s.state == stepState::failed) return s.step;
  return std::nullopt;
}

int runProgress::serviceIndex(std::string_view nameOrImage) const {
  for (size_t i = 0; i < svc.size(); ++i)
    if (svc[i].name == nameOrImage) return static_cast<int>(i);
  // Compose 5 names a pull by its image reference.
  std::string_view service = serviceOfImage(nameOrImage);
  if (service.empty()) return -1;
  for (size_t i = 0; i < svc.size(); ++i)
    if (svc[i].name == service) return static_cast<int>(i);
  return -1;
}

void runProgress::apply(const composeEvent& event) {
  using k = composeEvent::kind;
  switch (event.what) {
    case k::none:
      return;
    case k::servicePulling:
    case k::servicePulled:
    case k::serviceSkipped:
    case k::serviceFailed: {
      int i = serviceIndex(event.subject);
      if (i < 0) return;
      pulling.erase(std::remove(pulling.begin(), pulling.end(), i), pulling.end());
      if (event.what == k::servicePulling) {
        pulling.push_back(i);
        if (svc[i].downloadState != "downloading") svc[i].downloadState = "pulling";
        return;
      }
      svc[i].downloadState = event.what == k::servicePulled    ? "pulled"
                             : event.what == k::serviceSkipped ? "skipped"
                                                                : "failed";
      if (event.what == k::servicePulled) finishLayers(i);
      return;
    }
    case k::layerWaiting:
    case k::layerDownloading:
    case k::layerVerifying:
    case k::layerDownloaded:
    case k::layerExtracting:
    case k::layerDone:
      applyLayer(event);
      return;
    case k::containerCreating:
    case k::containerCreated:
    case k::containerStarting:
    case k::containerStarted:
    case k::containerWaiting:
    case k::containerHealthy:
    case k::containerRunning:
    case k::containerExited:
    case k::containerError: {
      int i = serviceIndex(serviceOfContainer(event.subject));
      if (i < 0) return;
      serviceProgress& s = svc[i];
      switch (event.what) {
        case k::containerCreated: s.container = "created"; break;
        case k::containerStarted: s.container = "started"; break;
        case k::containerRunning: s.container = "running"; break;
        case k::containerHealthy:
          s.container = "healthy";
          s.health = "healthy";
          break;
        case k::containerExited: s.container = "exited"; break;
        // "Waiting" and "Error" are said of a dependency being waited for
        // (or found failing), not of a change of this container; "Creating"
        // and "Starting" change nothing the page shows.
        default: break;
      }
      return;
    }
  }
}

void runProgress::applyLayer(const composeEvent& event) {
  using k = composeEvent::kind;
  // The one service whose pull is under way, if only one is.
  int sole = pulling.size() == 1 ? pulling.front() : -1;
  layer* l = nullptr;
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    if (it->id != event.subject) continue;
    // A layer shared with an image pulled earlier shows up again in a later
    // pull: it is then that pull's layer too.
    bool ownerEnded = it->owner >= 0 && !pullUnderWay(svc[it->owner].downloadState);
    if (!(ownerEnded && sole >= 0 && sole != it->owner)) l = &*it;
    break;
  }
  if (!l) {
    layers.push_back(layer{std::string(event.subject), sole});
    l = &layers.back();
  }
  switch (event.what) {
    case k::layerDownloading:
      // A layer's download only moves forward; a smaller figure after the
      // whole layer is its extraction (Compose 5.0.0 shows both alike).
      if (event.total > 0) l->total = event.total;
      l->current = std::max(l->current, event.current);
      // Never more done than the layer holds, whichever figure came first.
      if (l->total > 0) l->current = std::min(l->current, l->total);
      break;
    case k::layerVerifying:
    case k::layerDownloaded:
    case k::layerExtracting:
      l->downloaded = true;
      l->current = l->total;
      break;
    case k::layerDone:
      l->downloaded = true;
      l->done = true;
      l->current = l->total;
      break;
    default:
      break;
  }
  if (l->owner >= 0) {
    serviceProgress& s = svc[l->owner];
    if (s.downloadState == "pulling" && event.what != k::layerWaiting) s.downloadState = "downloading";
    recount(l->owner);
  }
}

void runProgress::finishLayers(int service) {
  // A pulled image has all its layers; once every pull has ended well, so
  // have the layers no one service could be told for. Compose 5.0.0 does
  // not say when a layer is complete, so this is where they complete.
  bool allPulled = std::all_of(svc.begin(), svc.end(), [](const serviceProgress& s) {
    return s.downloadState == "pulled" || s.downloadState == "skipped";
  });
  for (layer& l : layers) {
    if (l.owner != service && !(allPulled && l.owner < 0)) continue;
    l.downloaded = l.done = true;
    l.current = l.total;
  }
  recount(service);
}

void runProgress::recount(int service) {
  serviceProgress& s = svc[service];
  s.bytesDone = s.bytesTotal = 0;
  s.layersDone = s.layersSeen = 0;
  for (const layer& x : layers) {
    if (x.owner != service) continue;
    ++s.layersSeen;
    if (x.done) ++s.layersDone;
    if (x.total > 0) {
      s.bytesTotal = saturatingSum(s.bytesTotal, x.total);
      s.bytesDone = saturatingSum(s.bytesDone, x.current);
    }
  }
}

void runProgress::applyPs(const psAnswer& answer) {
  if (!answer.usable) return;
  // "ps --all" lists every container of the project: a service it does not
  // name has none.
  std::vector<bool> seen(svc.size(), false);
  for (const containerStatus& c : answer.containers) {
    int i = serviceIndex(c.Service);
    if (i < 0) i = serviceIndex(serviceOfContainer(c.Name));
    if (i < 0) continue;
    serviceProgress& s = svc[i];
    seen[i] = true;
    // Only the health states Docker knows; anything else says nothing.
    s.health = (c.Health == "starting" || c.Health == "healthy" || c.Health == "unhealthy") ? c.Health : "";
    if (c.State == "running") {
      s.container = (c.Health == "healthy" || c.Health == "unhealthy") ? c.Health : "running";
    } else if (c.State == "restarting") {
      s.container = "restarting";
    } else if (c.State == "exited" || c.State == "dead" || c.State == "removing") {
      s.container = "exited";
    } else if (c.State == "created") {
      s.container = "created";
    }
    // "paused" and states unknown here leave what was known.
  }
  for (size_t i = 0; i < svc.size(); ++i) {
    if (seen[i]) continue;
    svc[i].container.clear();
    svc[i].health.clear();
  }
}

std::vector<std::string> runProgress::waitingFor() const {
  std::vector<std::string> out;
  for (const serviceProgress& s : svc) {
    bool running = s.container == "running" || s.container == "healthy";
    bool healthy = s.health.empty() || s.health == "healthy";
    if (!(running && healthy)) out.push_back(s.name);
  }
  return out;
}

std::optional<double> runProgress::downloadFraction() const {
  for (const serviceProgress& s : svc)
    if (s.downloadState == "waiting") return std::nullopt;
  uint64_t done = 0, total = 0;
  for (const layer& l : layers) {
    if (l.total == 0 && !l.downloaded) return std::nullopt;
    total = saturatingSum(total, l.total);
    done = saturatingSum(done, l.current);
  }
  if (total == 0) {
    bool allEnded = std::none_of(svc.begin(), svc.end(),
                                 [](const serviceProgress& s) { return pullUnderWay(s.downloadState); });
    return allEnded ? 1.0 : 0.0;
  }
  return std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
}

downloadBytes runProgress::downloadSoFar() const {
  downloadBytes bytes;
  for (const layer& l : layers) {
    if (l.total == 0) continue;
    bytes.known = saturatingSum(bytes.known, l.total);
    bytes.done = saturatingSum(bytes.done, l.current);
  }
  return bytes;
}

namespace {

// A step's share of the whole, before the shares are scaled to 100.
int stepWeight(runStep step) {
  switch (step) {
    case runStep::files: return 5;
    case runStep::download: return 70;
    case runStep::start: return 15;
    case runStep::ready: return 10;
    case runStep::backup:
    case runStep::restore: return 30;
    default: return 10;
  }
}

}  // namespace

std::optional<int> runProgress::percent() const {
  int weights = 0;
  for (const stepProgress& s : stepList) weights += stepWeight(s.step);
  if (weights == 0) return 100;
  int before = 0;  // the weight of the steps before the current one
  for (const stepProgress& s : stepList) {
    int base = before * 100 / weights;
    int share = (before + stepWeight(s.step)) * 100 / weights - base;
    before += stepWeight(s.step);
    if (s.state == stepState::done || s.state == stepState::skipped) continue;
    // A failed step's partial figure would only mislead: its band's start.
    if (s.state == stepState::pending || s.state == stepState::failed) return base;
    std::optional<double> fraction = 0.0;
    switch (s.step) {
      case runStep::download:
        fraction = downloadFraction();
        break;
      case runStep::start: {
        int started = static_cast<int>(
            std::count_if(svc.begin(), svc.end(), [](const serviceProgress& p) { return hasStarted(p.container); }));
        fraction = static_cast<double>(started) / static_cast<double>(svc.size());
        break;
      }
      case runStep::ready:
        fraction = static_cast<double>(svc.size() - waitingFor().size()) / static_cast<double>(svc.size());
        break;
      default:
        break;
    }
    if (!fraction) return std::nullopt;
    // A step under way never shows the figure of its end: that is reached
    // only once it is done.
    int value = base + static_cast<int>(std::clamp(*fraction, 0.0, 1.0) * share);
    return std::max(base, std::min(value, base + share - 1));
  }
  return 100;
}
