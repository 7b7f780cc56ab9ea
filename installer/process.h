#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

/// What a child process does with its standard output and standard error.
/// Standard input is always /dev/null.
enum class outputMode {
  discard,     ///< both to /dev/null
  combined,    ///< both into one buffer, in the order the child writes them
  stdoutOnly,  ///< standard output into the buffer, standard error to /dev/null
};

/// A child process to start: everything it inherits is spelled out here.
struct command {
  std::string path;               ///< program; must contain a slash
  std::vector<std::string> args;  ///< arguments after the program name
  std::vector<std::string> env;   ///< the whole environment, as NAME=value
  std::string dir;                ///< working directory; empty keeps ours
  outputMode output = outputMode::discard;
  /// How long the child may run; zero means no limit. A child still running
  /// then is killed, and its ending is processEnding::timedOut.
  std::chrono::milliseconds timeLimit{0};
  /// When not zero, runProcess keeps only the last `keepLast` bytes of the
  /// output, however much the child writes (the rest is read and dropped).
  size_t keepLast = 0;
};

/// How a child ended, for callers to decide on.
enum class processEnding {
  exited,      ///< it exited by itself; the result's code is its exit status
  killed,      ///< a signal ended it; the code is the signal's number
  timedOut,    ///< it was still running at its time limit and was killed
  notStarted,  ///< it could not be started; the code is the errno
  unknown,     ///< waiting for it failed; the code is the errno
};

/// How a child ended, and what it wrote.
struct processResult {
  std::string output;  ///< what the child wrote, as the output mode says
  bool outputCut = false;  ///< bytes were dropped from its front (command::keepLast)
  processEnding ending = processEnding::exited;
  int code = 0;
  /// The ending in words, for the log and the page, never to decide on:
  /// empty when the child exited with status 0; otherwise "exit status N",
  /// "terminato dal segnale N (name)", "nessuna risposta entro N secondi"
  /// (or millisecondi), "impossibile avviare PATH: reason".
  std::string error;
  bool ok() const { return ending == processEnding::exited && code == 0; }
};

/// Runs `cmd` to completion and collects its output.
processResult runProcess(const command& cmd);

/// Runs `cmd` to completion and hands each piece of its output to `onOutput`
/// as soon as it is read (pieces are cut wherever the pipe's reads end, not
/// at line ends). The result's output is left empty.
processResult runProcess(const command& cmd, const std::function<void(std::string_view)>& onOutput);

/// Starts `cmd` without waiting for it; the child is still reaped when it
/// ends. Returns the start failure, or an empty string.
std::string startProcess(const command& cmd);

/// A child started and not waited for here: its end shows on exitFd(), which
/// turns readable once it has ended, so that an event loop can watch it
/// instead of a thread waiting. Its standard streams are /dev/null (the
/// command's output mode is not used) and it leads a process group of its
/// own. The command's time limit is the watcher's to keep, with stop(); a
/// result() asked while the child still runs keeps it itself. A child still
/// running when the object goes is killed with everything it started, and
/// reaped.
class watchedProcess {
 public:
  explicit watchedProcess(command cmd);
  ~watchedProcess();
  watchedProcess(const watchedProcess&) = delete;
  watchedProcess& operator=(const watchedProcess&) = delete;

  /// Readable once the child has ended. -1 when it did not start, or when
  /// this system cannot watch a child's end (result() then waits for it).
  int exitFd() const { return exitWatch; }

  /// Kills the child and everything it started (its time limit passed):
  /// result() then says processEnding::timedOut.
  void stop();

  /// How the child ended. Called before it has ended, it waits, killing it
  /// when the command's time limit (counted from the start) passes, so call
  /// it once exitFd() is readable unless waiting is allowed.
  processResult result();

 private:
  command cmd;
  std::chrono::steady_clock::time_point started;
  pid_t pid = -1;
  int startError = 0;
  int exitWatch = -1;
  bool reaped = false, stopped = false;
  int status = 0, waitError = 0;
};

/// What becomes of a streaming child's standard output.
enum class streamOutput {
  discard,  ///< /dev/null
  sink,     ///< each piece handed to the sink as it is read
  pull,     ///< read piece by piece with streamingProcess::read
  file,     ///< straight into the caller's descriptor given to the constructor
};

/// How much of a streaming child's standard error is kept: its last bytes,
/// enough for the error text, however much it writes.
inline constexpr size_t streamErrorKept = 64 * 1024;

/// How a streaming child ended.
struct streamOutcome {
  processResult process;    ///< its ending; `output` holds nothing
  std::string errorOutput;  ///< the end of its standard error (at most streamErrorKept bytes)
  /// Why this side stopped the child early: the sink's or the source's
  /// error, or the caller's (streamingProcess::stop); "" otherwise. The
  /// child was killed when this is set.
  std::string streamError;
  bool ok() const { return process.ok() && streamError.empty(); }
  /// Whether the child passed its time limit (and this side stopped it for
  /// nothing else).
  bool timedOut() const { return streamError.empty() && process.ending == processEnding::timedOut; }
  /// In words, for the log: the stream error, else the process's error
  /// followed by the last line of its standard error; "" when ok().
  std::string describe() const;
};

/// A child whose standard input is written piece by piece and whose
/// standard output is read piece by piece (pulled with read, or pushed to a
/// sink), while its standard error goes into a bounded buffer. Every stream
/// is served by one poll loop, so a child writing to both output streams, or
/// writing while it still has input to take, never blocks this side. Data
/// passes through fixed buffers: memory stays flat whatever the streams'
/// sizes. A child that stops reading its input (it exits, or closes it) is
/// never a signal to this process: the write reports it, and SIGPIPE is
/// kept off whatever its disposition. The child leads a process group of
/// its own; one left running when the object goes is killed with it.
class streamingProcess {
 public:
  using sink = std::function<std::string(std::string_view)>;

  /// Starts `cmd` (its output mode is not used). With `feedInput` its
  /// standard input is a pipe fed through write and closed by closeInput or
  /// finish, else /dev/null. `output` says where its standard output goes;
  /// `onOutput` is the sink for streamOutput::sink, which returns an error
  /// (Italian) to stop the child. A child both fed and read with `pull` has
  /// its output read only when pulled, so it may write no more than a pipe
  /// holds while it still takes input.
  streamingProcess(const command& cmd, bool feedInput, streamOutput output, sink onOutput = {});

  /// Starts `cmd` with its standard output written straight into `outputFd`,
  /// a file of the caller's, from that file's current offset (the child
  /// shares it): none of the output passes through this process, as with a
  /// shell's redirection to a file. The descriptor stays the caller's.
  streamingProcess(const command& cmd, bool feedInput, int outputFd);
  ~streamingProcess();
  streamingProcess(const streamingProcess&) = delete;
  streamingProcess& operator=(const streamingProcess&) = delete;

  /// Whether the child started; when not, finish says why.
  bool started() const { return pid > 0; }

  /// Writes all of `bytes` to the child's standard input, serving its
  /// output meanwhile. Returns "" or why it could not (the child stopped
  /// reading, a sink failed, the time limit passed); after a failure the
  /// child is on its way out and finish tells how it ended.
  std::string write(std::string_view bytes);

  /// Ends the child's input: it reads end of file.
  void closeInput();

  /// The next piece of standard output (streamOutput::pull): at most
  /// `capacity` bytes at `buffer`; zero bytes at its end. Standard error is
  /// served meanwhile. An error when the child cannot be read or its time
  /// limit passed.
  struct piece {
    size_t bytes = 0;
    std::string error;
  };
  piece read(char* buffer, size_t capacity);

  /// Stops the child at once (SIGKILL to its group), with `why` as the
  /// outcome's stream error: for a caller whose own side failed.
  void stop(const std::string& why);

  /// Serves the child's streams for up to `wait`, returning as soon as the
  /// child has ended: whether it has. For a caller with something to do
  /// while the child runs; finish() then collects the child.
  bool awaitEnd(std::chrono::milliseconds wait);

  /// Closes the input, serves the output to its end (output still to be
  /// pulled is read and dropped) and waits for the child. Once.
  streamOutcome finish();

 private:
  // One round of the poll loop, waiting up to `waitMs`. Writes from
  // `pending` (advancing it); reads standard output into `pullBuffer` when
  // given (returning the count, -1 at its end), else to the sink or away.
  ssize_t serve(int waitMs, std::string_view* pending, char* pullBuffer, size_t pullCapacity);
  // Makes the pipes and spawns; the child's output goes to `outputFd` when
  // it is not -1.
  void start(bool feedInput, int outputFd);
  void kill();
  void keepError(std::string_view bytes);
  void closeFd(int& fd);
  bool pastDeadline();

  command cmd;
  streamOutput output;
  sink onOutput;
  pid_t pid = -1;
  int startError = 0;
  int inFd = -1, outFd = -1, errFd = -1;
  bool reaped = false, timedOut = false, killed = false;
  bool draining = false;  // finish: output to pull is read and dropped
  bool activity = false;  // the last round of serve moved something
  int status = 0;
  std::chrono::steady_clock::time_point deadline{};
  std::string errorTail;
  std::string streamError;
};

/// Runs `cmd` to its end with standard input read from `input` (a source
/// that fills at most `capacity` bytes at `buffer` and returns the count, 0
/// at the end, or sets `error` to stop; empty: /dev/null) and each piece of
/// standard output handed to `output` (empty: /dev/null). A child that
/// stops reading its input early is no failure by itself: its ending tells.
using streamSource = std::function<size_t(char* buffer, size_t capacity, std::string& error)>;
streamOutcome runStreaming(const command& cmd, const streamSource& input, const streamingProcess::sink& output);

/// The environment of this process, as NAME=value strings.
std::vector<std::string> currentEnvironment();

/// The value of PATH in this process's environment; empty when unset.
std::string currentPath();

/// Looks `name` up in the directories of `pathValue` (a colon-separated
/// list): the first entry that is not a directory and has an execute bit
/// wins. A match found through an empty or relative element ends the search
/// without a result, so nothing is ever run from the current directory.
/// Returns the empty string when nothing is found.
std::string lookPath(const std::string& name, const std::string& pathValue);
