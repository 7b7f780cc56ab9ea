#include "run_life.h"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "folder_lock.h"

namespace {

// The folder locks this process holds, by folder, for as long as a run's
// thread holds one. A run's outcome is in (and the state lets the next run
// begin) a little before its thread ends and lets the lock go: the next run
// of this process shares the lock rather than wait for that thread.
std::mutex heldMu;
std::map<std::string, std::weak_ptr<folderLock>> heldLocks;

// The lock this process already holds for `workDir`, now said to be for
// `action`; null when it holds none.
std::shared_ptr<folderLock> sharedLock(const std::string& workDir, std::string_view action) {
  std::lock_guard<std::mutex> guard(heldMu);
  auto it = heldLocks.find(workDir);
  if (it == heldLocks.end()) return nullptr;
  std::shared_ptr<folderLock> held = it->second.lock();
  if (held) held->say(action);
  else heldLocks.erase(it);
  return held;
}

// Ends the current run, if it is still `run` and under way, with `error`.
void failIfUnderWay(state& st, int run, const std::string& error) {
  runView now = st.runSince(std::string::npos);
  if (now.Run != run || now.Phase != installPhase::installing) return;
  st.appendLog("errore: " + error);
  st.failRun(error, std::nullopt);
}

}  // namespace

std::string detachedThread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::system_error& e) {
    return e.what();
  }
}

runLaunch launchRun(state& st, const std::string& workDir, runAction action, std::vector<runStep> steps,
                    std::function<void()> procedure, const threadStarter& start) {
  if (st.phase() == installPhase::installing)
    return {false, busyText(st.runSince(std::string::npos).Action)};
  std::shared_ptr<folderLock> held = sharedLock(workDir, actionName(action));
  folderLock::attempt lock;
  if (!held) {
    lock = folderLock::tryAcquire(workDir, actionName(action));
    // Held by this process: another launch is beginning at this instant.
    if (lock.heldBy) return {false, busyText(actionNamed(lock.heldBy->action))};
  }

  state::runStart begun = st.beginRun(action, std::move(steps));
  if (!begun.begun) return {false, busyText(begun.running)};
  int run = st.runSince(std::string::npos).Run;
  std::string what = actionWords(action);
  if (!held && !lock.lock) {
    failIfUnderWay(st, run, "impossibile avviare " + what + ": " + lock.error);
    return {true, {}};
  }
  if (!held) {
    held = std::move(lock.lock);
    std::lock_guard<std::mutex> guard(heldMu);
    heldLocks[workDir] = held;
  }
  auto life = [&st, run, what, held, procedure = std::move(procedure)]() mutable {
    try {
      procedure();
      failIfUnderWay(st, run, "errore inatteso durante " + what + ": la procedura si è conclusa senza un esito");
    } catch (const std::exception& e) {
      // Keep the page truthful even when the run itself breaks down.
      failIfUnderWay(st, run, "errore inatteso durante " + what + ": " + e.what());
    }
    // Let go under the map's mutex: a next run of this process either
    // shares the lock still held or finds it wholly released, never one
    // whose release is half done (the file said to nobody, the flock still
    // held), which a loaded machine can stretch past tryAcquire's wait.
    std::lock_guard<std::mutex> guard(heldMu);
    held.reset();
  };
  held.reset();  // the thread holds it now
  if (std::string failed = start(std::move(life)); !failed.empty()) {
    failIfUnderWay(st, run, "impossibile avviare " + what + ": " + failed);
  }
  return {true, {}};
}
