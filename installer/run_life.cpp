#include "run_life.h"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "folder_lock.h"

namespace {

// How long a new run waits for a run of this process whose outcome is in,
// but whose thread has yet to let the lock go.
constexpr std::chrono::seconds endingRunWait{2};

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
  folderLock::attempt lock = folderLock::tryAcquire(workDir, actionName(action));
  if (lock.heldBy && lock.heldBy->pid == getpid())
    lock = folderLock::acquire(workDir, actionName(action), endingRunWait);
  if (lock.heldBy) return {false, busyText(actionNamed(lock.heldBy->action))};

  state::runStart begun = st.beginRun(action, std::move(steps));
  if (!begun.begun) return {false, busyText(begun.running)};
  int run = st.runSince(std::string::npos).Run;
  std::string what = actionWords(action);
  if (!lock.lock) {
    failIfUnderWay(st, run, "impossibile avviare " + what + ": " + lock.error);
    return {true, {}};
  }

  std::shared_ptr<folderLock> held = std::move(lock.lock);
  auto life = [&st, run, what, held, procedure = std::move(procedure)]() mutable {
    try {
      procedure();
      failIfUnderWay(st, run, "errore inatteso durante " + what + ": la procedura si è conclusa senza un esito");
    } catch (const std::exception& e) {
      // Keep the page truthful even when the run itself breaks down.
      failIfUnderWay(st, run, "errore inatteso durante " + what + ": " + e.what());
    }
    held.reset();
  };
  held.reset();  // the thread holds it now
  if (std::string failed = start(std::move(life)); !failed.empty()) {
    failIfUnderWay(st, run, "impossibile avviare " + what + ": " + failed);
  }
  return {true, {}};
}
