#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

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

// Starts the child. On success `pid` is set and, for a capturing mode,
// `readEnd` is the parent's end of the output pipe (close-on-exec), and 0
// is returned; otherwise the errno that kept it from starting.
int spawn(const command& cmd, pid_t& pid, int& readEnd) {
  readEnd = -1;
  // A bare name would be resolved against the child's working directory;
  // callers look programs up themselves.
  if (cmd.path.find('/') == std::string::npos) return ENOENT;

  int pipeFds[2] = {-1, -1};
  if (cmd.output != outputMode::discard && !platform::makePipe(pipeFds)) return errno;

  spawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  switch (cmd.output) {
    case outputMode::discard:
      posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
      break;
    case outputMode::combined:
      posix_spawn_file_actions_adddup2(&setup.actions, pipeFds[1], STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&setup.actions, pipeFds[1], STDERR_FILENO);
      break;
    case outputMode::stdoutOnly:
      posix_spawn_file_actions_adddup2(&setup.actions, pipeFds[1], STDOUT_FILENO);
      posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
      break;
  }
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
  // A child with a time limit leads a process group of its own, so that
  // everything it started (docker runs its plugins as children) can be
  // stopped with it.
  if (cmd.timeLimit.count() > 0) {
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

  int err = posix_spawn(&pid, cmd.path.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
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
  processResult result = runWithSink(cmd, [&output](std::string_view piece) { output.append(piece); });
  result.output = std::move(output);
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
