#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "platform.h"

extern char** environ;

namespace {

// Owns a posix_spawn setup so that every way out releases it.
struct spawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  spawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~spawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  spawnSetup(const spawnSetup&) = delete;
  spawnSetup& operator=(const spawnSetup&) = delete;
};

// The one place an ending is put into words.
std::string describe(processEnding ending, int code, const command& cmd) {
  switch (ending) {
    case processEnding::exited:
      return code == 0 ? std::string() : "exit status " + std::to_string(code);
    case processEnding::killed: {
      const char* name = strsignal(code);
      return "terminato dal segnale " + std::to_string(code) + (name ? std::string(" (") + name + ")" : "");
    }
    case processEnding::timedOut: {
      auto ms = cmd.timeLimit.count();
      if (ms % 1000 == 0) return "nessuna risposta entro " + std::to_string(ms / 1000) + " secondi";
      return "nessuna risposta entro " + std::to_string(ms) + " millisecondi";
    }
    case processEnding::notStarted:
      return "impossibile avviare " + cmd.path + ": " + std::strerror(code);
    case processEnding::unknown:
      return std::string("attesa del processo fallita: ") + std::strerror(code);
  }
  return {};
}

processResult ended(processEnding ending, int code, const command& cmd) {
  processResult r;
  r.ending = ending;
  r.code = code;
  r.error = describe(ending, code, cmd);
  return r;
}

// The ending a wait status tells of. A status that is neither an exit nor
// a signal cannot come from a blocking wait without WUNTRACED.
processResult fromStatus(int status, const command& cmd) {
  if (WIFSIGNALED(status)) return ended(processEnding::killed, WTERMSIG(status), cmd);
  return ended(processEnding::exited, WEXITSTATUS(status), cmd);
}

int waitForChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// What the child's standard input, output and error are: a descriptor of
// ours to hand over (the child gets a copy), or -1 for /dev/null.
struct childStreams {
  int in = -1, out = -1, err = -1;
};

// Starts `cmd` with `streams`. On success `pid` is set and 0 returned;
// otherwise the errno that kept it from starting. With `ownGroup` the child
// leads a process group of its own, so that everything it started (docker
// runs its plugins as children) can be stopped with it.
int spawnWith(const command& cmd, const childStreams& streams, bool ownGroup, pid_t& pid) {
  // A bare name would be resolved against the child's working directory;
  // callers look programs up themselves.
  if (cmd.path.find('/') == std::string::npos) return ENOENT;

  spawnSetup setup;
  auto give = [&](int fd, int target, int nullMode) {
    if (fd >= 0)
      posix_spawn_file_actions_adddup2(&setup.actions, fd, target);
    else
      posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", nullMode, 0);
  };
  give(streams.in, STDIN_FILENO, O_RDONLY);
  give(streams.out, STDOUT_FILENO, O_WRONLY);
  give(streams.err, STDERR_FILENO, O_WRONLY);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, cmd.dir.c_str());
  platform::closeOtherDescriptors(&setup.actions, &setup.attr);

  // The child starts with every signal at its default action and none
  // blocked, whatever this process ignores (SIGPIPE) or blocks.
  sigset_t defaults, empty;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (ownGroup) {
    posix_spawnattr_setpgroup(&setup.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  short current = 0;
  posix_spawnattr_getflags(&setup.attr, &current);
  posix_spawnattr_setflags(&setup.attr, current | flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.path.c_str()));
  for (const std::string& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  return posix_spawn(&pid, cmd.path.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
}

// Starts the child. On success `pid` is set and, for a capturing mode,
// `readEnd` is the parent's end of the output pipe (close-on-exec), and 0
// is returned; otherwise the errno that kept it from starting.
int spawn(const command& cmd, pid_t& pid, int& readEnd) {
  readEnd = -1;
  if (cmd.path.find('/') == std::string::npos) return ENOENT;
  int pipeFds[2] = {-1, -1};
  if (cmd.output != outputMode::discard && !platform::makePipe(pipeFds)) return errno;
  childStreams streams;
  if (cmd.output != outputMode::discard) streams.out = pipeFds[1];
  if (cmd.output == outputMode::combined) streams.err = pipeFds[1];
  // A child with a time limit leads a process group of its own, so that it
  // can be stopped with everything it started.
  int err = spawnWith(cmd, streams, cmd.timeLimit.count() > 0, pid);
  if (pipeFds[1] >= 0) close(pipeFds[1]);
  if (err != 0) {
    if (pipeFds[0] >= 0) close(pipeFds[0]);
    return err;
  }
  readEnd = pipeFds[0];
  return 0;
}

// Reads the child's output until every write end of the pipe is closed or
// the child has ended, whichever comes first, handing each piece to `sink`
// as it is read. A child that crashes or is killed can leave processes of
// its own behind that hold the pipe open for as long as they live; once the
// child has ended, only what is already in the pipe is taken. A child still
// running at `deadline` is killed. Returns the child's wait status when it
// was collected here, otherwise -1 (the caller then waits for the child).
int collectOutput(pid_t pid, int readEnd, const std::function<void(std::string_view)>& sink,
                  std::optional<std::chrono::steady_clock::time_point> deadline, bool& timedOut) {
  fcntl(readEnd, F_SETFL, fcntl(readEnd, F_GETFL) | O_NONBLOCK);
  char buf[65536];
  int status = -1;
  bool exited = false, waitable = true;
  size_t leftBehind = 0;  // read after the child ended
  for (;;) {
    ssize_t n = read(readEnd, buf, sizeof buf);
    if (n > 0) {
      sink(std::string_view(buf, static_cast<size_t>(n)));
      // The child's own output fits in the pipe; anything beyond is its
      // leftovers' and is not waited for.
      if (exited && (leftBehind += static_cast<size_t>(n)) > (1u << 20)) return status;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || exited) return exited ? status : -1;
    if (waitable) {
      int ended = 0;
      pid_t done = waitpid(pid, &ended, WNOHANG);
      if (done == pid) {
        status = ended;
        exited = true;
        continue;  // take what it left in the pipe
      }
      if (done < 0 && errno != EINTR) waitable = false;
    }
    if (deadline && !timedOut && std::chrono::steady_clock::now() >= *deadline) {
      timedOut = true;
      kill(-pid, SIGKILL);
    }
    pollfd ready{readEnd, POLLIN, 0};
    poll(&ready, 1, waitable || deadline ? 100 : -1);
  }
}

// Waits for a child whose output is not read, killing it at `deadline`.
int waitWithDeadline(pid_t pid, std::optional<std::chrono::steady_clock::time_point> deadline, bool& timedOut) {
  if (!deadline) return waitForChild(pid);
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return -1;
    if (!timedOut && std::chrono::steady_clock::now() >= *deadline) {
      timedOut = true;
      kill(-pid, SIGKILL);
      return waitForChild(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

processResult runWithSink(const command& cmd, const std::function<void(std::string_view)>& sink) {
  pid_t pid = -1;
  int readEnd = -1;
  if (int err = spawn(cmd, pid, readEnd); err != 0) return ended(processEnding::notStarted, err, cmd);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (cmd.timeLimit.count() > 0) deadline = std::chrono::steady_clock::now() + cmd.timeLimit;
  bool timedOut = false;
  int status = -1;
  if (readEnd >= 0) {
    status = collectOutput(pid, readEnd, sink, deadline, timedOut);
    close(readEnd);
  }
  if (status == -1) status = waitWithDeadline(pid, deadline, timedOut);
  if (timedOut) return ended(processEnding::timedOut, 0, cmd);
  if (status < 0) return ended(processEnding::unknown, errno, cmd);
  return fromStatus(status, cmd);
}

}  // namespace

processResult runProcess(const command& cmd) {
  std::string output;
  bool cut = false;
  // With a bound the buffer holds at most twice it (and a piece) between
  // trims, so a child that writes without end costs no more.
  auto trim = [&output, &cut, keep = cmd.keepLast](size_t over) {
    if (keep == 0 || output.size() <= over) return;
    output.erase(0, output.size() - keep);
    cut = true;
  };
  processResult result = runWithSink(cmd, [&output, &trim, keep = cmd.keepLast](std::string_view piece) {
    output.append(piece);
    trim(2 * keep);
  });
  trim(cmd.keepLast);
  result.output = std::move(output);
  result.outputCut = cut;
  return result;
}

processResult runProcess(const command& cmd, const std::function<void(std::string_view)>& onOutput) {
  return runWithSink(cmd, onOutput);
}

std::string startProcess(const command& cmd) {
  command quiet = cmd;
  quiet.output = outputMode::discard;
  pid_t pid = -1;
  int readEnd = -1;
  if (int err = spawn(quiet, pid, readEnd); err != 0) return describe(processEnding::notStarted, err, quiet);
  // Nobody waits for this child's outcome, but it must not linger as a zombie.
  std::thread([pid] { waitForChild(pid); }).detach();
  return {};
}

watchedProcess::watchedProcess(command c) : cmd(std::move(c)) {
  cmd.output = outputMode::discard;
  started = std::chrono::steady_clock::now();
  if (int err = spawnWith(cmd, childStreams{}, true, pid); err != 0) {
    startError = err;
    pid = -1;
    return;
  }
  exitWatch = platform::childExitDescriptor(pid);
}

watchedProcess::~watchedProcess() {
  if (exitWatch >= 0) close(exitWatch);
  if (pid > 0 && !reaped) {
    ::kill(-pid, SIGKILL);
    waitForChild(pid);
  }
}

void watchedProcess::stop() {
  if (pid <= 0 || reaped || stopped) return;
  stopped = true;
  ::kill(-pid, SIGKILL);
}

processResult watchedProcess::result() {
  if (pid <= 0) return ended(processEnding::notStarted, startError, cmd);
  if (!reaped) {
    // A child killed by stop() ends at once. Otherwise nothing may have
    // seen it end yet (a caller that cannot watch exitFd()), and the wait
    // keeps the time limit that stop() would have.
    if (!stopped && cmd.timeLimit.count() > 0) {
      bool timedOut = false;
      status = waitWithDeadline(pid, started + cmd.timeLimit, timedOut);
      stopped = timedOut;
    } else {
      status = waitForChild(pid);
    }
    if (status < 0) waitError = errno;
    reaped = true;
  }
  if (stopped) return ended(processEnding::timedOut, 0, cmd);
  if (status < 0) return ended(processEnding::unknown, waitError, cmd);
  return fromStatus(status, cmd);
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::string currentPath() {
  const char* p = getenv("PATH");
  return p ? p : "";
}

std::string lookPath(const std::string& name, const std::string& pathValue) {
  size_t start = 0;
  for (;;) {
    size_t end = pathValue.find(':', start);
    std::string_view element = std::string_view(pathValue).substr(start, end == std::string::npos ? end : end - start);
    // An empty element stands for the current directory.
    std::string dir(element.empty() ? std::string_view(".") : element);
    std::string candidate = dir + "/" + name;
    struct stat sb;
    if (stat(candidate.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode) && (sb.st_mode & 0111) != 0)
      return dir[0] == '/' ? candidate : std::string();
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

// ---- Streaming children ----

namespace {

constexpr size_t streamBufferSize = 64 * 1024;

// What the pipes of a streaming child's input and output hold where the
// system lets us choose: a dump or a restore streams hundreds of megabytes
// through them, and docker on the other end writes and reads in bursts.
constexpr int streamPipeSize = 1024 * 1024;

// Writes to a pipe whose reader is gone. The kernel then raises SIGPIPE at
// the writing thread: blocked here for the call, and taken off again if the
// write raised it, it never reaches the process, whatever the process does
// with SIGPIPE (the installer ignores it; a test program may not).
ssize_t writeWithoutSignal(int fd, const char* data, size_t size) {
  sigset_t pipeOnly, old, pending;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
  sigpending(&pending);
  bool alreadyPending = sigismember(&pending, SIGPIPE);
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  if (n < 0 && err == EPIPE && !alreadyPending) {
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) {
      int taken = 0;
      sigwait(&pipeOnly, &taken);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

std::string streamOutcome::describe() const {
  if (!streamError.empty()) return streamError;
  if (process.ok()) return {};
  std::string text = process.error;
  std::string_view tail(errorOutput);
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r' || tail.back() == ' ')) tail.remove_suffix(1);
  size_t lineStart = tail.rfind('\n');
  std::string_view last = lineStart == std::string_view::npos ? tail : tail.substr(lineStart + 1);
  if (last.size() > 1000) last = last.substr(last.size() - 1000);  // a runaway line: its end
  if (!last.empty()) text += ": " + std::string(last);
  return text;
}

streamingProcess::streamingProcess(const command& c, bool feedInput, streamOutput out, sink s)
    : cmd(c), output(out), onOutput(std::move(s)) {
  start(feedInput, -1);
}

streamingProcess::streamingProcess(const command& c, bool feedInput, int outputFd)
    : cmd(c), output(streamOutput::file) {
  start(feedInput, outputFd);
}

void streamingProcess::start(bool feedInput, int outputFd) {
  int in[2] = {-1, -1}, outPipe[2] = {-1, -1}, err[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {in, outPipe, err})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) close(p[i]);
  };
  bool piped = output != streamOutput::discard && output != streamOutput::file;
  if ((feedInput && !platform::makePipe(in)) || (piped && !platform::makePipe(outPipe)) || !platform::makePipe(err)) {
    startError = errno;
    closeAll();
    return;
  }
  for (int fd : {in[1], outPipe[0]})
    if (fd >= 0) platform::widenPipe(fd, streamPipeSize);
  childStreams streams{in[0], output == streamOutput::file ? outputFd : outPipe[1], err[1]};
  startError = spawnWith(cmd, streams, true, pid);
  for (int fd : {in[0], outPipe[1], err[1]})
    if (fd >= 0) close(fd);
  if (startError != 0) {
    pid = -1;
    for (int fd : {in[1], outPipe[0], err[0]})
      if (fd >= 0) close(fd);
    return;
  }
  inFd = in[1];
  outFd = outPipe[0];
  errFd = err[0];
  for (int fd : {inFd, outFd, errFd})
    if (fd >= 0) setNonBlocking(fd);
  if (cmd.timeLimit.count() > 0) deadline = std::chrono::steady_clock::now() + cmd.timeLimit;
}

streamingProcess::~streamingProcess() {
  if (pid > 0 && !reaped) {
    ::kill(-pid, SIGKILL);
    waitForChild(pid);
  }
  closeFd(inFd);
  closeFd(outFd);
  closeFd(errFd);
}

void streamingProcess::closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void streamingProcess::kill() {
  if (pid > 0 && !reaped && !killed) ::kill(-pid, SIGKILL);
  killed = true;
  closeFd(inFd);
}

void streamingProcess::stop(const std::string& why) {
  if (streamError.empty()) streamError = why;
  kill();
}

bool streamingProcess::pastDeadline() {
  if (cmd.timeLimit.count() <= 0 || timedOut || std::chrono::steady_clock::now() < deadline) return false;
  timedOut = true;
  kill();
  return true;
}

void streamingProcess::keepError(std::string_view bytes) {
  errorTail.append(bytes);
  if (errorTail.size() > 2 * streamErrorKept) errorTail.erase(0, errorTail.size() - streamErrorKept);
}

ssize_t streamingProcess::serve(int waitMs, std::string_view* pending, char* pullBuffer, size_t pullCapacity) {
  pollfd fds[3];
  nfds_t count = 0;
  int inAt = -1, outAt = -1, errAt = -1;
  if (inFd >= 0 && pending && !pending->empty()) {
    inAt = static_cast<int>(count);
    fds[count++] = {inFd, POLLOUT, 0};
  }
  // Output to pull is read only when asked for, so a reader sets the pace.
  if (outFd >= 0 && (output != streamOutput::pull || pullBuffer || draining)) {
    outAt = static_cast<int>(count);
    fds[count++] = {outFd, POLLIN, 0};
  }
  if (errFd >= 0) {
    errAt = static_cast<int>(count);
    fds[count++] = {errFd, POLLIN, 0};
  }
  if (count == 0) return 0;
  activity = false;
  int ready = poll(fds, count, waitMs);
  if (ready <= 0) return 0;
  activity = true;

  if (inAt >= 0 && fds[inAt].revents != 0) {
    ssize_t n = writeWithoutSignal(inFd, pending->data(), pending->size());
    if (n > 0) {
      pending->remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // The child no longer reads: it ended or closed its input.
      closeFd(inFd);
    }
  }
  char scratch[streamBufferSize];
  if (errAt >= 0 && fds[errAt].revents != 0) {
    ssize_t n = ::read(errFd, scratch, sizeof scratch);
    if (n > 0)
      keepError(std::string_view(scratch, static_cast<size_t>(n)));
    else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      closeFd(errFd);
  }
  if (outAt >= 0 && fds[outAt].revents != 0) {
    char* into = pullBuffer ? pullBuffer : scratch;
    size_t room = pullBuffer ? pullCapacity : sizeof scratch;
    ssize_t n = ::read(outFd, into, room);
    if (n > 0) {
      if (pullBuffer) return n;
      if (output == streamOutput::sink && onOutput && streamError.empty()) {
        std::string failed = onOutput(std::string_view(into, static_cast<size_t>(n)));
        if (!failed.empty()) stop(failed);
      }
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      closeFd(outFd);
      if (pullBuffer) return -1;
    }
  }
  return 0;
}

std::string streamingProcess::write(std::string_view bytes) {
  if (pid <= 0) return describe(processEnding::notStarted, startError, cmd);
  while (!bytes.empty()) {
    if (!streamError.empty()) return streamError;
    if (inFd < 0) return cmd.path + " ha smesso di leggere i dati prima della fine";
    if (pastDeadline()) return describe(processEnding::timedOut, 0, cmd);
    serve(100, &bytes, nullptr, 0);
  }
  return streamError;
}

void streamingProcess::closeInput() { closeFd(inFd); }

streamingProcess::piece streamingProcess::read(char* buffer, size_t capacity) {
  if (pid <= 0) return {0, describe(processEnding::notStarted, startError, cmd)};
  for (;;) {
    if (!streamError.empty()) return {0, streamError};
    if (pastDeadline()) return {0, describe(processEnding::timedOut, 0, cmd)};
    if (outFd < 0) return {};
    ssize_t n = serve(100, nullptr, buffer, capacity);
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n < 0) return {};
  }
}

streamOutcome streamingProcess::finish() {
  streamOutcome outcome;
  if (pid <= 0) {
    outcome.process = ended(processEnding::notStarted, startError, cmd);
    return outcome;
  }
  closeInput();
  // Serve the output to its end. A child that crashed or was killed can
  // leave processes of its own behind that hold the pipes open; once the
  // child has ended, only what is already in them is taken.
  draining = true;
  bool childEnded = reaped;
  size_t rounds = 0;
  while (outFd >= 0 || errFd >= 0) {
    if (childEnded) {
      // What the pipes hold now, without waiting for more; the child's own
      // output fits in them, anything beyond is its leftovers'.
      serve(0, nullptr, nullptr, 0);
      if (!activity || ++rounds > 64) break;
      continue;
    }
    pastDeadline();
    serve(100, nullptr, nullptr, 0);
    int waited = 0;
    pid_t done = waitpid(pid, &waited, WNOHANG);
    if (done == pid) {
      reaped = true;
      status = waited;
      childEnded = true;
    }
  }
  if (!reaped) {
    status = waitForChild(pid);
    reaped = true;
  }
  closeFd(outFd);
  closeFd(errFd);
  if (timedOut)
    outcome.process = ended(processEnding::timedOut, 0, cmd);
  else if (status < 0)
    outcome.process = ended(processEnding::unknown, errno, cmd);
  else
    outcome.process = fromStatus(status, cmd);
  outcome.errorOutput = errorTail.size() > streamErrorKept ? errorTail.substr(errorTail.size() - streamErrorKept)
                                                            : errorTail;
  outcome.streamError = streamError;
  return outcome;
}

bool streamingProcess::awaitEnd(std::chrono::milliseconds wait) {
  if (pid <= 0 || reaped) return true;
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    pastDeadline();
    int waited = 0;
    if (waitpid(pid, &waited, WNOHANG) == pid) {
      reaped = true;
      status = waited;
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Its standard error closes when it ends, which wakes the round; with
    // that closed already, its end is looked for every 10 ms.
    if (errFd >= 0)
      serve(static_cast<int>(left.count()), nullptr, nullptr, 0);
    else
      poll(nullptr, 0, static_cast<int>(std::min<long long>(left.count(), 10)));
  }
}

streamOutcome runStreaming(const command& cmd, const streamSource& input, const streamingProcess::sink& output) {
  streamingProcess child(cmd, static_cast<bool>(input), output ? streamOutput::sink : streamOutput::discard, output);
  if (child.started() && input) {
    std::unique_ptr<char[]> buffer(new char[streamBufferSize]);
    for (;;) {
      std::string error;
      size_t n = input(buffer.get(), streamBufferSize, error);
      if (!error.empty()) {
        child.stop(error);
        break;
      }
      if (n == 0) break;
      if (!child.write(std::string_view(buffer.get(), n)).empty()) break;
    }
  }
  return child.finish();
}
