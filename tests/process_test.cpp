#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <fstream>
#include <gtest/gtest.h>

#include "sha256.h"
#include "test_support.h"

namespace {

using testing_support::tempDir;

command shell(const std::string& script, outputMode mode = outputMode::combined) {
  command cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"-c", script};
  cmd.env = {"PATH=/usr/bin:/bin"};
  cmd.output = mode;
  return cmd;
}

TEST(Process, CombinedOutputKeepsTheOrderOfWrites) {
  processResult r = runProcess(shell("echo one; echo two >&2; echo three; echo four >&2"));
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.output, "one\ntwo\nthree\nfour\n");
}

TEST(Process, OutputModes) {
  EXPECT_EQ(runProcess(shell("echo out; echo err >&2", outputMode::stdoutOnly)).output, "out\n");
  processResult discarded = runProcess(shell("echo out; echo err >&2", outputMode::discard));
  EXPECT_TRUE(discarded.ok());
  EXPECT_EQ(discarded.output, "");
}

// Whether the process `pid` is gone, or a zombie waiting for whoever
// adopted it to reap it.
bool endedOrZombie(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::string stat = testing_support::readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close, 4, ") Z ") == 0;
}

// A child past its time limit is stopped with everything it started (a
// grandchild holding the pipe would otherwise keep the caller waiting), in
// every output mode, and the error says why.
TEST(Process, TimeLimitStopsTheChildAndItsChildren) {
  tempDir dir;
  std::string pidFile = dir / "grandchild";
  for (outputMode mode : {outputMode::combined, outputMode::stdoutOnly, outputMode::discard}) {
    command cmd = shell("echo started; sleep 600 & echo $! > " + pidFile + "; wait", mode);
    cmd.timeLimit = std::chrono::milliseconds(300);
    processResult r = runProcess(cmd);
    EXPECT_EQ(r.ending, processEnding::timedOut);
    EXPECT_EQ(r.error, "nessuna risposta entro 300 millisecondi");
    if (mode != outputMode::discard) {
      EXPECT_EQ(r.output, "started\n");
    }
    pid_t grandchild = std::stoi(testing_support::readFile(pidFile));
    EXPECT_TRUE(testing_support::eventually([&] { return endedOrZombie(grandchild); }))
        << "the grandchild outlived the limit";
  }
  command quick = shell("echo done");
  quick.timeLimit = std::chrono::seconds(30);
  processResult r = runProcess(quick);
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.output, "done\n");
}

// Output reaches the caller while the child still runs.
TEST(Process, OutputIsHandedOverAsItArrives) {
  tempDir dir;
  std::string gate = dir / "gate";
  command cmd = shell("echo first; while [ ! -e " + gate + " ]; do sleep 0.02; done; echo second");
  std::string seen;
  processResult r = runProcess(cmd, [&](std::string_view piece) {
    seen.append(piece);
    if (seen == "first\n") testing_support::writeFile(gate, "");
  });
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(seen, "first\nsecond\n");
  EXPECT_EQ(r.output, "");
}

// The ending is a value to decide on; its words are for the log.
TEST(Process, ExitStatusAndSignalsAreTypedAndDescribed) {
  struct endingCase {
    std::string script;
    processEnding ending;
    int code;
    std::string error;
  };
  for (const endingCase& c : std::vector<endingCase>{
           {"exit 0", processEnding::exited, 0, ""},
           {"echo partial; exit 1", processEnding::exited, 1, "exit status 1"},
           {"exit 255", processEnding::exited, 255, "exit status 255"},
           // A child that prints the runner's own words still ended as it did.
           {"echo 'nessuna risposta entro 5 secondi'; exit 3", processEnding::exited, 3, "exit status 3"},
       }) {
    processResult r = runProcess(shell(c.script));
    EXPECT_EQ(r.ending, c.ending) << c.script;
    EXPECT_EQ(r.code, c.code) << c.script;
    EXPECT_EQ(r.error, c.error) << c.script;
    EXPECT_EQ(r.ok(), c.code == 0) << c.script;
  }
  processResult killed = runProcess(shell("echo before; kill -KILL $$"));
  EXPECT_EQ(killed.output, "before\n");
  EXPECT_EQ(killed.ending, processEnding::killed);
  EXPECT_EQ(killed.code, SIGKILL);
  EXPECT_FALSE(killed.ok());
  EXPECT_EQ(killed.error.rfind("terminato dal segnale 9", 0), 0u) << killed.error;
}

TEST(Process, StartFailuresGiveTheReason) {
  tempDir dir;
  testing_support::writeFile(dir / "not-executable", "#!/bin/sh\nexit 0\n", 0644);

  command missing = shell("");
  missing.path = dir / "absent";
  processResult absent = runProcess(missing);
  EXPECT_EQ(absent.ending, processEnding::notStarted);
  EXPECT_EQ(absent.code, ENOENT);
  EXPECT_EQ(absent.error, "impossibile avviare " + missing.path + ": No such file or directory");

  command denied = shell("");
  denied.path = dir / "not-executable";
  EXPECT_EQ(runProcess(denied).error, "impossibile avviare " + denied.path + ": Permission denied");

  // A bare name is never looked up relative to the working directory.
  testing_support::writeFile(dir / "docker", "#!/bin/sh\necho ran\n", 0755);
  command bare = shell("");
  bare.path = "docker";
  bare.dir = dir.path();
  processResult r = runProcess(bare);
  EXPECT_EQ(r.error, "impossibile avviare docker: No such file or directory");
  EXPECT_EQ(r.output, "");

  EXPECT_NE(startProcess(missing), "");
}

TEST(Process, ChildGetsExactlyTheGivenEnvironmentDirectoryAndNoInput) {
  tempDir dir;
  command cmd = shell("pwd; cat; env | grep -v '^PWD=\\|^SHLVL=\\|^_=' | sort");
  cmd.env = {"PATH=/usr/bin:/bin", "ONLY_THIS=1"};
  cmd.dir = dir.path();
  processResult r = runProcess(cmd);
  ASSERT_TRUE(r.ok()) << r.error;
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(dir.path().c_str(), resolved), nullptr);
  EXPECT_EQ(r.output, std::string(resolved) + "\nONLY_THIS=1\nPATH=/usr/bin:/bin\n");
}

TEST(Process, ChildInheritsNoDescriptorsAndNoIgnoredSignals) {
  if (access("/proc/self/status", R_OK) != 0) GTEST_SKIP() << "needs /proc to look inside the child";
  // A descriptor without close-on-exec, as a server socket may be.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  signal(SIGPIPE, SIG_IGN);
  processResult r = runProcess(shell("ls /proc/self/fd; grep SigIgn /proc/self/status"));
  signal(SIGPIPE, SIG_DFL);
  close(leaked);
  ASSERT_TRUE(r.ok()) << r.error;
  // 0, 1, 2 and the directory ls itself reads.
  std::vector<std::string> out = testing_support::lines(r.output);
  ASSERT_EQ(out.size(), 5u) << r.output;
  EXPECT_EQ(out[0], "0");
  EXPECT_EQ(out[1], "1");
  EXPECT_EQ(out[2], "2");
  ASSERT_EQ(out[4].rfind("SigIgn:\t", 0), 0u);
  unsigned long long ignored = std::stoull(out[4].substr(8), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << out[4];
}

TEST(Process, LargeOutputIsCapturedWhole) {
  processResult r = runProcess(shell("head -c 5000000 /dev/zero | tr '\\0' x; echo; echo tail >&2"));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.output.size(), 5000000u + 1 + 5);
  EXPECT_EQ(r.output.substr(r.output.size() - 5), "tail\n");
}

// The children of this process that have ended but were never waited for.
int zombieChildren() {
  int zombies = 0;
  DIR* proc = opendir("/proc");
  while (dirent* e = readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string pid, comm, st;
    int ppid = 0;
    if (stat >> pid >> comm >> st >> ppid && ppid == getpid() && st == "Z") ++zombies;
  }
  closedir(proc);
  return zombies;
}

TEST(Process, StartedChildrenAreReaped) {
  if (access("/proc/self/stat", R_OK) != 0) GTEST_SKIP() << "needs /proc to find zombies";
  tempDir dir;
  for (int i = 0; i < 10; ++i) {
    command cmd = shell("touch " + dir / ("done" + std::to_string(i)));
    EXPECT_EQ(startProcess(cmd), "");
  }
  EXPECT_TRUE(testing_support::eventually([&] {
    for (int i = 0; i < 10; ++i)
      if (!testing_support::fileExists(dir / ("done" + std::to_string(i)))) return false;
    return zombieChildren() == 0;
  }));
}

bool readable(int fd, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, waitMs) == 1 && (p.revents & POLLIN);
}

// The descriptor turns readable when the child ends, not before, and the
// result then tells how it ended.
TEST(WatchedProcess, ItsEndShowsOnTheDescriptorAndTheResultTellsHow) {
  struct endingCase {
    const char* ending;
    processEnding expected;
    int code;
  };
  for (endingCase c : {endingCase{"exit 0", processEnding::exited, 0}, endingCase{"exit 3", processEnding::exited, 3},
                       endingCase{"kill -TERM $$", processEnding::killed, SIGTERM}}) {
    SCOPED_TRACE(c.ending);
    tempDir dir;
    std::string gate = dir / "gate";
    watchedProcess child(shell("while [ ! -e " + gate + " ]; do sleep 0.02; done; " + c.ending));
    ASSERT_GE(child.exitFd(), 0);
    EXPECT_FALSE(readable(child.exitFd(), 100)) << "readable while the child still runs";
    testing_support::writeFile(gate, "");
    ASSERT_TRUE(readable(child.exitFd(), 30000));
    processResult r = child.result();
    EXPECT_EQ(r.ending, c.expected);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.output, "");
  }
  command absent = shell("");
  absent.path = "/nonexistent/docker";
  watchedProcess notStarted(absent);
  EXPECT_EQ(notStarted.exitFd(), -1);
  EXPECT_EQ(notStarted.result().ending, processEnding::notStarted);
}

// stop(), a result() asked before the child's end and the object's end all
// take the child and everything it started down, and nothing is left
// unreaped.
TEST(WatchedProcess, StopAndDestructionEndTheChildAndItsChildren) {
  if (access("/proc/self/stat", R_OK) != 0) GTEST_SKIP() << "needs /proc to find zombies";
  enum class ending { stop, waitedResult, destructor };
  for (ending how : {ending::stop, ending::waitedResult, ending::destructor}) {
    SCOPED_TRACE(how == ending::stop ? "stop()" : how == ending::waitedResult ? "result() before its end" : "destructor");
    tempDir dir;
    std::string pidFile = dir / "grandchild";
    pid_t grandchild = 0;
    {
      command cmd = shell("sleep 600 & echo $! > " + pidFile + ".next; mv " + pidFile + ".next " + pidFile + "; wait");
      cmd.timeLimit = std::chrono::milliseconds(250);
      watchedProcess child(cmd);
      ASSERT_TRUE(testing_support::eventually([&] { return testing_support::fileExists(pidFile); }));
      grandchild = std::stoi(testing_support::readFile(pidFile));
      if (how == ending::stop) {
        child.stop();
        ASSERT_TRUE(readable(child.exitFd(), 30000));
      }
      // Asked before the child has ended (where nothing watches its
      // descriptor), result() waits no longer than the time limit.
      if (how != ending::destructor) {
        processResult r = child.result();
        EXPECT_EQ(r.ending, processEnding::timedOut);
        EXPECT_EQ(r.error, "nessuna risposta entro 250 millisecondi");
      }
    }
    EXPECT_TRUE(testing_support::eventually([&] { return endedOrZombie(grandchild); }))
        << "the grandchild outlived its parent";
    EXPECT_EQ(zombieChildren(), 0);
  }
}

TEST(LookPath, FollowsTheRulesForPathElements) {
  tempDir a, b;
  testing_support::writeFile(a / "tool", "", 0644);  // not executable: skipped
  mkdir((b / "dir").c_str(), 0755);
  mkdir((a / "dir").c_str(), 0755);               // a directory: skipped
  testing_support::writeFile(b / "tool", "", 0755);
  EXPECT_EQ(lookPath("tool", a.path() + ":" + b.path()), b / "tool");
  EXPECT_EQ(lookPath("dir", a.path() + ":" + b.path()), "");
  EXPECT_EQ(lookPath("tool", ""), "");
  EXPECT_EQ(lookPath("absent", a.path()), "");
}

// ---- Streaming children ----

command program(const std::string& path, std::vector<std::string> args) {
  command cmd;
  cmd.path = path;
  cmd.args = std::move(args);
  cmd.env = {"PATH=/usr/bin:/bin"};
  return cmd;
}

// Bytes that no two positions share by accident: a streamed copy that
// drops, repeats or reorders a piece differs from them.
class patternSource {
 public:
  explicit patternSource(size_t total) : left(total) {}
  size_t operator()(char* buffer, size_t capacity, std::string&) {
    // Odd piece sizes, so the pipe's boundaries never line up with ours.
    size_t n = std::min({capacity, left, size_t{7919} + (step++ % 5) * 10007});
    for (size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    digest.update(std::string_view(buffer, n));
    left -= n;
    return n;
  }
  sha256 digest;

 private:
  size_t left;
  size_t step = 0;
  uint32_t x = 1;
};

// Large streams pass through both ways byte for byte, whichever way the
// output is taken: pushed to a sink, or pulled.
TEST(StreamingProcess, CarriesLargeStreamsExactly) {
  constexpr size_t total = 24u << 20;
  patternSource source(total);
  sha256 received;
  size_t receivedBytes = 0;
  streamOutcome out = runStreaming(program("/bin/cat", {}), std::ref(source), [&](std::string_view piece) {
    received.update(piece);
    receivedBytes += piece.size();
    return std::string();
  });
  EXPECT_TRUE(out.ok()) << out.describe();
  EXPECT_EQ(receivedBytes, total);
  EXPECT_EQ(received.hexDigest(), source.digest.hexDigest());

  // Pulled: "head -c" from /dev/zero, read in small pieces.
  streamingProcess child(program("/usr/bin/head", {"-c", std::to_string(total), "/dev/zero"}), false,
                         streamOutput::pull);
  char buffer[1000];
  size_t pulled = 0;
  bool allZero = true;
  for (;;) {
    streamingProcess::piece p = child.read(buffer, sizeof buffer);
    ASSERT_EQ(p.error, "");
    if (p.bytes == 0) break;
    for (size_t i = 0; i < p.bytes; ++i) allZero = allZero && buffer[i] == 0;
    pulled += p.bytes;
  }
  EXPECT_TRUE(child.finish().ok());
  EXPECT_EQ(pulled, total);
  EXPECT_TRUE(allZero);
}

// A child that stops reading while input is still being written ends the
// writing, not this process: SIGPIPE at its default action here (as in a
// program that never ignored it) would otherwise kill the test.
TEST(StreamingProcess, AChildThatStopsReadingEarlyIsNoSignalToUs) {
  struct sigaction previous {};
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &byDefault, &previous);
  patternSource source(64u << 20);
  std::string output;
  streamOutcome out = runStreaming(program("/usr/bin/head", {"-c", "10"}), std::ref(source),
                                   [&](std::string_view piece) {
                                     output.append(piece);
                                     return std::string();
                                   });
  EXPECT_TRUE(out.ok()) << out.describe();
  EXPECT_EQ(output.size(), 10u);

  streamingProcess child(program("/bin/sh", {"-c", "exit 4"}), true, streamOutput::discard);
  std::string big(1 << 20, 'x');
  std::string failed;
  for (int i = 0; i < 8 && failed.empty(); ++i) failed = child.write(big);
  EXPECT_NE(failed, "");
  streamOutcome ended = child.finish();
  EXPECT_EQ(ended.process.ending, processEnding::exited);
  EXPECT_EQ(ended.process.code, 4);
  sigaction(SIGPIPE, &previous, nullptr);
}

// A child that floods its standard error while its output is read (in
// either order) never blocks: both pipes are served. Only the end of the
// error stream is kept.
TEST(StreamingProcess, ServesAFloodOfStandardErrorWhileOutputIsRead) {
  std::string script =
      "head -c 3000000 /dev/zero | tr '\\0' e >&2; echo >&2; head -c 3000000 /dev/zero; "
      "echo 'last words' >&2; exit 2";
  size_t bytes = 0;
  streamOutcome out = runStreaming(program("/bin/sh", {"-c", script}), {}, [&](std::string_view piece) {
    bytes += piece.size();
    return std::string();
  });
  EXPECT_EQ(bytes, 3000000u);
  EXPECT_EQ(out.process.code, 2);
  EXPECT_LE(out.errorOutput.size(), streamErrorKept);
  EXPECT_EQ(out.describe(), "exit status 2: last words");

  streamingProcess pulled(program("/bin/sh", {"-c", script}), false, streamOutput::pull);
  char buffer[4096];
  size_t total = 0;
  for (streamingProcess::piece p; (p = pulled.read(buffer, sizeof buffer)).bytes > 0;) total += p.bytes;
  EXPECT_EQ(total, 3000000u);
  EXPECT_EQ(pulled.finish().describe(), "exit status 2: last words");
}

// A failing source or sink stops the child, and the outcome says why.
TEST(StreamingProcess, ASourceOrSinkThatFailsStopsTheChild) {
  size_t calls = 0;
  streamOutcome bySource = runStreaming(
      program("/bin/cat", {}),
      [&](char* buffer, size_t capacity, std::string& error) -> size_t {
        if (++calls > 3) {
          error = "lettura del backup non riuscita";
          return 0;
        }
        std::fill(buffer, buffer + capacity, 'a');
        return capacity;
      },
      {});
  EXPECT_FALSE(bySource.ok());
  EXPECT_EQ(bySource.streamError, "lettura del backup non riuscita");
  EXPECT_EQ(bySource.describe(), "lettura del backup non riuscita");

  size_t seen = 0;
  streamOutcome bySink = runStreaming(program("/usr/bin/yes", {}), {}, [&](std::string_view piece) {
    seen += piece.size();
    return seen > (1u << 20) ? std::string("disco pieno") : std::string();
  });
  EXPECT_EQ(bySink.streamError, "disco pieno");
  EXPECT_EQ(bySink.process.ending, processEnding::killed);
}

// The time limit holds whether the child is being written to, read from,
// or only waited for.
TEST(StreamingProcess, TimeLimitStopsAStuckChild) {
  command stuck = program("/bin/sleep", {"600"});
  stuck.timeLimit = std::chrono::milliseconds(300);

  streamingProcess writing(stuck, true, streamOutput::discard);
  std::string big(1 << 20, 'x');
  std::string failed;
  for (int i = 0; i < 64 && failed.empty(); ++i) failed = writing.write(big);
  EXPECT_EQ(failed, "nessuna risposta entro 300 millisecondi");
  EXPECT_EQ(writing.finish().process.ending, processEnding::timedOut);

  streamingProcess reading(stuck, false, streamOutput::pull);
  char buffer[16];
  EXPECT_EQ(reading.read(buffer, sizeof buffer).error, "nessuna risposta entro 300 millisecondi");
  EXPECT_EQ(reading.finish().process.ending, processEnding::timedOut);

  EXPECT_EQ(runStreaming(stuck, {}, {}).process.ending, processEnding::timedOut);
}

// The child gets the environment and folder it is given, and nothing
// open but its three streams; a program that cannot start says so.
TEST(StreamingProcess, InheritsOnlyWhatItIsGiven) {
  tempDir dir;
  command cmd = program("/bin/sh", {"-c", "echo \"$ONLY\"; pwd; ls /proc/self/fd | sort -n | tr '\\n' ' '"});
  cmd.env = {"PATH=/usr/bin:/bin", "ONLY=this"};
  cmd.dir = dir.path();
  std::string output;
  streamOutcome out = runStreaming(cmd, {}, [&](std::string_view piece) {
    output.append(piece);
    return std::string();
  });
  EXPECT_TRUE(out.ok()) << out.describe();
  // ls's own listing holds the folder it reads (3) beside the three streams.
  EXPECT_EQ(output, "this\n" + dir.path() + "\n0 1 2 3 ");

  streamOutcome missing = runStreaming(program("/nonexistent/tool", {}), {}, {});
  EXPECT_EQ(missing.process.ending, processEnding::notStarted);
  EXPECT_EQ(missing.describe(), "impossibile avviare /nonexistent/tool: No such file or directory");
}

// Output given to a file goes there from the file's own offset, none of it
// through us, while standard error is still kept for the outcome; the
// descriptor stays ours, and the child holds no other copy of it.
TEST(StreamingProcess, WritesItsOutputStraightIntoTheGivenFile) {
  tempDir dir;
  std::string path = dir.path() + "/out";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "head|", 5), 5);
  streamingProcess child(
      program("/bin/sh", {"-c", "printf 'from the child'; ls /proc/self/fd | sort -n | tr '\\n' ' ' >&2; exit 3"}),
      false, fd);
  streamOutcome out = child.finish();
  EXPECT_EQ(out.process.code, 3);
  EXPECT_EQ(out.errorOutput, "0 1 2 3 ");
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 19) << "the child writes from the shared offset";
  ASSERT_EQ(::write(fd, "|tail", 5), 5);
  close(fd);
  EXPECT_EQ(testing_support::readFile(path), "head|from the child|tail");
}

}  // namespace
