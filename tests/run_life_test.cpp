// A run's life: it always ends, whatever its thread or procedure does, and
// one folder's lock keeps runs of different processes apart.
#include "run_life.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "folder_lock.h"
#include "test_support.h"

namespace {

using namespace testing_support;

// Starts each run's thread as launchRun would, and joins them all when it
// goes: a run's thread still reads its state a moment after the outcome
// is in, so a test's state must outlive it.
class joinedThreads {
 public:
  ~joinedThreads() {
    // join waits without limit, so a procedure that never returns would hang the test here.
    // Destroying a thread that was not joined would end the whole program.
    for (std::thread& t : threads) t.join();
  }
  threadStarter starter() {
    // The empty string tells launchRun that the thread has started; a text would be the reason why
    // it could not. The lambda keeps `this`, so the object must outlive its use.
    return [this](std::function<void()> body) {
      threads.emplace_back(std::move(body));
      return std::string();
    };
  }

 private:
  std::vector<std::thread> threads;
};

// Waits until the current run has ended.
bool ended(const state& st) {
  // A phase other than installing counts as ended, even check, so call this after a run has begun.
  return eventually([&] { return st.phase() != installPhase::installing; });
}

TEST(RunLife, ARunWhoseThreadCannotStartEndsInErrorAndTheNextIsTaken) {
  tempDir dir;
  state st;
  joinedThreads runs;  // joined before the state goes
  bool ran = false;
  // This starter drops the body and returns a reason, as if the system had no thread to give. The
  // launch still counts as begun: the run was taken and then failed, which differs from being
  // refused as busy.
  runLaunch first = launchRun(st, dir.path(), runAction::backup, runSteps(runAction::backup), [&] { ran = true; },
                              [](std::function<void()>) { return std::string("Resource temporarily unavailable"); });
  EXPECT_TRUE(first.begun);
  EXPECT_FALSE(ran);
  // Read without waiting: no thread exists, so launchRun must have ended the run itself before
  // returning.
  EXPECT_EQ(st.phase(), installPhase::error);
  runView run = st.runSince(0);
  EXPECT_NE(run.Error.find("impossibile avviare il backup"), std::string::npos) << run.Error;
  EXPECT_NE(run.LogPart.find("errore: "), std::string::npos);
  EXPECT_FALSE(folderLockHolder(dir.path())) << "the lock went with the thread that never ran";

  runLaunch next = launchRun(st, dir.path(), runAction::backup, runSteps(runAction::backup),
                             [&] { st.finishRun(""); }, runs.starter());
  EXPECT_TRUE(next.begun);
  ASSERT_TRUE(ended(st));
  EXPECT_EQ(st.phase(), installPhase::done);
}

TEST(RunLife, AProcedureThatEndsNothingOrBreaksDownFailsTheRun) {
  struct procedureCase {
    const char* name;
    std::function<void(state&)> procedure;
    const char* error;
  };
  // Neither procedure calls finishRun. Unless launchRun closes the run for them, the phase stays
  // at installing and no later action is taken.
  const procedureCase cases[] = {
      {"returns without an outcome", [](state&) {}, "si è conclusa senza un esito"},
      {"throws", [](state&) { throw std::runtime_error("rotto"); }, "rotto"},
  };
  for (const procedureCase& c : cases) {
    SCOPED_TRACE(c.name);
    tempDir dir;
    state st;
    joinedThreads runs;  // joined before the state goes
    // Capturing by reference holds because `runs` joins at the end of each pass, before `st` goes.
    runLaunch run = launchRun(st, dir.path(), runAction::update, runSteps(runAction::update),
                              [&st, &c] { c.procedure(st); }, runs.starter());
    ASSERT_TRUE(run.begun);
    ASSERT_TRUE(ended(st));
    EXPECT_EQ(st.phase(), installPhase::error);
    std::string error = st.runSince(0).Error;
    EXPECT_NE(error.find("l'aggiornamento"), std::string::npos) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // Once its thread let the lock go, the next action is taken.
    EXPECT_TRUE(launchRun(st, dir.path(), runAction::stop, runSteps(runAction::stop), [&st] { st.finishRun(""); }, runs.starter())
                    .begun);
    ASSERT_TRUE(ended(st));
  }
}

TEST(RunLife, ASecondRunWhileOneIsUnderWayIsRefusedWithItsName) {
  tempDir dir;
  state st;
  joinedThreads runs;  // joined before the state goes
  // Keeps the first run under way until the test has seen the second refused. It is atomic because
  // the two threads share it.
  std::atomic<bool> release{false};
  ASSERT_TRUE(launchRun(st, dir.path(), runAction::restore, runSteps(runAction::restore), [&] {
                while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                st.finishRun("");
              }, runs.starter()).begun);
  runLaunch second = launchRun(st, dir.path(), runAction::backup, runSteps(runAction::backup), [] {}, runs.starter());
  EXPECT_FALSE(second.begun);
  EXPECT_EQ(second.busy, "Un ripristino è già in corso.\n");
  std::optional<lockHolder> holder = folderLockHolder(dir.path());
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->action, "restore");
  EXPECT_EQ(holder->pid, getpid());
  // Until this is set the first run cannot end, and the join in `runs` would wait for it.
  release = true;
  ASSERT_TRUE(ended(st));
}

// A process of its own that holds the lock of `folder` for `action` until
// its standard input closes.
class otherHolder {
 public:
  // One pipe brings back whether the child got the lock; closing the other tells it to end.
  otherHolder(const std::string& folder, const char* action) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
    pid = fork();
    if (pid == 0) {
      // The child must close its own copy of the writing end, or its read below would never see
      // the end of the stream.
      close(toChild[1]);
      close(fromChild[0]);
      folderLock::attempt held = folderLock::tryAcquire(folder, action);
      char ok = held.lock ? '1' : '0';
      if (write(fromChild[1], &ok, 1) != 1) _exit(2);
      char c;
      while (read(toChild[0], &c, 1) > 0) {
      }
      // _exit skips the destructors and exit handlers that fork copied from the test; the lock
      // goes with the process.
      _exit(0);
    }
    close(toChild[0]);
    close(fromChild[1]);
    release = toChild[1];
    char ok = 0;
    // The read blocks until the child reports, so `taken` is settled when the constructor returns.
    // A child that died first gives false.
    taken = read(fromChild[0], &ok, 1) == 1 && ok == '1';
    close(fromChild[0]);
  }
  ~otherHolder() { letGo(); }
  // Waiting for the child's exit means the lock is gone on return. The fields go back to -1, so
  // the destructor's second call does nothing.
  void letGo() {
    if (release >= 0) close(release);
    release = -1;
    if (pid > 0) waitpid(pid, nullptr, 0);
    pid = -1;
  }
  bool taken = false;
  pid_t pid = -1;

 private:
  int release = -1;
};

TEST(RunLife, AnotherProcessHoldingTheFolderKeepsRunsOutUntilItLetsGo) {
  tempDir dir;
  state st;
  joinedThreads runs;  // joined before the state goes
  otherHolder other(dir.path(), "backup");
  ASSERT_TRUE(other.taken);

  std::optional<lockHolder> holder = folderLockHolder(dir.path());
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->action, "backup");
  EXPECT_EQ(holder->pid, other.pid);
  runLaunch refused = launchRun(st, dir.path(), runAction::install, runSteps(runAction::install), [] {}, runs.starter());
  EXPECT_FALSE(refused.begun);
  EXPECT_EQ(refused.busy, "Un backup è già in corso.\n");
  EXPECT_EQ(st.phase(), installPhase::check) << "nothing began";
  // acquire keeps trying for 50 ms, then gives up and reports the holder.
  EXPECT_TRUE(folderLock::acquire(dir.path(), "update", std::chrono::milliseconds(50)).heldBy);

  other.letGo();
  EXPECT_FALSE(folderLockHolder(dir.path()));
  folderLock::attempt mine = folderLock::acquire(dir.path(), "update", std::chrono::seconds(30));
  ASSERT_TRUE(mine.lock) << mine.error;
  // Given back first, because launchRun takes this folder's lock itself.
  mine.lock.reset();
  EXPECT_TRUE(launchRun(st, dir.path(), runAction::install, runSteps(runAction::install), [&st] { st.finishRun(""); }, runs.starter())
                  .begun);
  ASSERT_TRUE(ended(st));
}

TEST(RunLife, ALockFileThatCannotBeMadeFailsTheRunWithWhy) {
  tempDir dir;
  // A plain file stands where the folder should be, so no lock file can be made below it, not even
  // by root, whom permissions would not stop.
  writeFile(dir / "file", "not a folder");
  state st;
  joinedThreads runs;  // joined before the state goes
  runLaunch run = launchRun(st, dir / "file", runAction::backup, runSteps(runAction::backup), [] {}, runs.starter());
  EXPECT_TRUE(run.begun);
  EXPECT_EQ(st.phase(), installPhase::error);
  EXPECT_NE(st.runSince(0).Error.find("impossibile avviare il backup"), std::string::npos) << st.runSince(0).Error;
}

}  // namespace
