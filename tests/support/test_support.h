#pragma once

#include <sys/socket.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client.h"

namespace testing_support {

/// A directory under /tmp that is removed with everything in it.
class tempDir {
 public:
  tempDir();
  ~tempDir();
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;
  const std::string& path() const { return dir; }
  std::string operator/(const std::string& name) const { return dir + "/" + name; }

 private:
  std::string dir;
};

std::string readFile(const std::string& path);
/// A recorded file of tests/fixtures/, by its path under that folder.
std::string fixture(const std::string& path);
/// `n` bytes from a generator seeded with `seed`: the same for the same seed.
std::string randomBytes(size_t n, unsigned seed);
void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0644);
bool fileExists(const std::string& path);
/// The permission bits of `path`, or -1 when it cannot be stat'ed.
int fileMode(const std::string& path);
/// The names of a folder's entries, sorted; empty when it cannot be read.
std::vector<std::string> folderEntries(const std::string& dir);
/// The entries of an installer's work folder to which nothing was written:
/// the lock that the running installer holds there, alone.
std::vector<std::string> untouchedWorkDir();
/// The lines of a text, without their newlines.
std::vector<std::string> lines(const std::string& text);

/// Waits until `done` holds, checking every 20 ms, for at most `limit`;
/// returns whether it came to hold. The limit is generous: it only keeps a
/// broken test from hanging, it never judges speed.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

/// A web server on a loopback port of its own that answers every request
/// with an empty "200 OK", or, while it does not answer, takes each
/// connection and closes it unanswered, as Docker's port forwarding does
/// while the container behind it is not yet listening.
class webAnswerer {
 public:
  webAnswerer();
  ~webAnswerer();
  webAnswerer(const webAnswerer&) = delete;
  webAnswerer& operator=(const webAnswerer&) = delete;
  int port() const { return port_; }
  void answer(bool yes) { answering = yes; }
  /// The connections taken so far, answered or not.
  int connections() const { return taken; }

 private:
  void serve();
  int listener = -1;
  int stopPipe[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> answering{true};
  std::atomic<int> taken{0};
  std::thread server;
};

/// The fake docker's control directory: what it answers and what it saw.
/// Its stack's address answers: ps tells the port of its webAnswerer as the
/// proxy's published HTTP port.
class fakeDocker {
 public:
  fakeDocker();
  const std::string& dir() const { return control.path(); }
  /// Sets what the step `key` (version, pull, up, ps) answers.
  void exitWith(const std::string& key, int status);
  void output(const std::string& key, const std::string& stdoutText);
  void errors(const std::string& key, const std::string& stderrText);
  void delay(const std::string& key, double seconds);
  void killWith(const std::string& key, const std::string& signal);
  /// Makes the step `key` never answer, until it is killed.
  void hang(const std::string& key);
  void reset(const std::string& key);
  /// One line per call: arguments, working directory and PATH, tab-separated.
  std::vector<std::string> calls() const;
  /// The arguments of every call, in order.
  std::vector<std::string> callArgs() const;
  /// The calls of pkexec and the system programs (tests/fakes/pkexec and
  /// system-tool), which answer from the same folder: "NAME<TAB>arguments".
  std::vector<std::string> systemCalls() const;
  /// Whether the stack's address answers (it does from the start), and
  /// what knocked at it.
  void addressAnswers(bool yes) { web.answer(yes); }
  const webAnswerer& address() const { return web; }

 private:
  tempDir control;
  webAnswerer web;
};

/// A running build/vemra-installer with a home directory of its own and the
/// fake docker and desktop tools first on PATH.
class installerProcess {
 public:
  struct options {
    std::map<std::string, std::string> extraEnv;  ///< set or override
    std::vector<std::string> unsetEnv;
    bool fakeDockerOnPath = true;
    bool waitForStartLine = true;
    /// Program and arguments the installer is started through (e.g. to run
    /// it in a mount namespace of its own); empty starts it directly.
    std::vector<std::string> wrapper;
    /// Arguments after the installer's path (e.g. "--backup", which runs
    /// no server: leave waitForStartLine false).
    std::vector<std::string> arguments;
    /// The home of another installerProcess to share (its folders and
    /// lock); empty for a home of this one's own.
    std::string home;
  };
  installerProcess(const fakeDocker& docker, options opts);
  explicit installerProcess(const fakeDocker& docker) : installerProcess(docker, options{}) {}
  ~installerProcess();

  int port() const { return boundPort; }
  const std::string& home() const { return sharedHome.empty() ? homeDir.path() : sharedHome; }
  /// The working directory an installer with this home uses on this system.
  std::string workDir() const;
  std::string desktopLog() const;
  /// A client of this installer (one connection per request).
  std::unique_ptr<httpClient> client() const;
  /// Waits for the process to end; its exit status, or -1 when it was
  /// killed by a signal. `limit` only keeps a broken installer from hanging
  /// the test (-2 when it passed, the installer then killed): a run against
  /// the real Docker Engine may need more than the default.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
  /// Everything written so far (after the process ended: everything).
  std::string standardOutput() const;
  std::string standardError() const;
  pid_t pid() const { return child; }
  void kill(int signal);

 private:
  tempDir homeDir;
  std::string sharedHome;
  tempDir outputDir;
  pid_t child = -1;
  int boundPort = 0;
  bool reaped = false;
};

/// Moves this process into a network namespace of its own in which only
/// loopback is up (as root, or else inside a user namespace that maps this
/// user to itself); the installers it starts afterwards share it. A test
/// that must hold ports of the installer's range calls it first, so that
/// the installers of tests running beside it neither take those ports nor
/// free theirs under it. The process stays there: CTest runs every test in
/// a process of its own, and later tests of a program run by hand still
/// meet their installers on this loopback. Empty when it worked, else why.
std::string ownLoopback();

/// The JSON document `installer` answers GET `path` with; null unless it
/// answered 200 with JSON.
nlohmann::json answerDocument(const installerProcess& installer, const std::string& path);
/// POSTs the JSON `body` to `path` of `installer`.
httpResult postJSON(const installerProcess& installer, const std::string& path, const std::string& body = "{}");

/// A scheduled backup ("vemra-installer --backup") in the home of `page`,
/// with `limits` as VEMRA_TEST_DOCKER_LIMITS for the tests' short bounds.
std::unique_ptr<installerProcess> headlessBackup(const fakeDocker& docker, const installerProcess& page,
                                                 const std::string& limits = "");
/// The progress document once the current run has ended (done or error).
nlohmann::json endedRun(const installerProcess& installer);
/// The standard output and error of `shellCommand`, run by /bin/sh (for
/// tests that run a program as another user: setpriv, curl).
std::string shellOutput(const std::string& shellCommand);

/// Installs through `installer` with its fake docker's answers and waits
/// for the run's end: the start of the tests that need an installation to
/// work on. It fails the test unless the run ended done (call it inside
/// ASSERT_NO_FATAL_FAILURE to stop there).
void installStack(const installerProcess& installer);

/// An AF_INET address, or AF_INET6 when `ip` has a colon (a test
/// failure when `ip` is not an address).
sockaddr_storage socketAddress(const char* ip, int port);

/// A TCP connection to 127.0.0.1:port; -1 when it cannot be made.
int connectLoopback(int port);
/// Sends all of `bytes` (never raising SIGPIPE); false when the peer is gone.
bool sendAll(int fd, std::string_view bytes);
/// Reads until the peer closes, `limit` passes or `maxBytes` arrive.
std::string receive(int fd, std::chrono::milliseconds limit, size_t maxBytes = 1 << 20);

/// GET /api/status: the raw document, or empty when the request failed.
std::string statusDocumentText(int port);
/// GET /api/status parsed; a discarded value when the request failed.
nlohmann::json status(int port);
/// Waits until the status document's phase is `phase`.
bool awaitPhase(int port, const std::string& phase, std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace testing_support
