#pragma once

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
