#pragma once

// What the fault and load tests need beyond tests/support: private mounts
// for a full or read-only working directory, finding the fake docker's
// processes, and the status document's reading of
// arbitrary bytes.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"
#include "utf8_replacement.h"

namespace reliability {

/// Moves this process's thread into a mount namespace of its own (once), so
/// mounts made by the test are seen only by it and by the installer it
/// starts, and vanish with them whatever happens. Returns why it cannot be
/// done (not root, no CAP_SYS_ADMIN, no namespaces), or an empty string.
std::string enterPrivateMountNamespace();

/// A tmpfs of `bytes` bytes (and, when not 0, at most `inodes` files)
/// mounted on `dir` (which must exist) for the object's lifetime; unmounted
/// again on destruction.
class tmpfsMount {
 public:
  tmpfsMount(std::string dir, size_t bytes, size_t inodes = 0);
  ~tmpfsMount();
  tmpfsMount(const tmpfsMount&) = delete;
  tmpfsMount& operator=(const tmpfsMount&) = delete;
  /// Empty when mounted; otherwise why not.
  const std::string& error() const { return failure; }
  /// Makes the file system read-only; returns an error text or empty.
  std::string remountReadOnly();

 private:
  std::string dir;
  std::string failure;
  bool mounted = false;
};

/// Writes zeros to `path` until the file system has no byte left.
void fillFileSystem(const std::string& path);
/// Creates empty files in `dir` until the file system has no inode left.
void useUpInodes(const std::string& dir);

/// The processes whose environment holds exactly `entry` (NAME=value).
std::vector<pid_t> processesWithEnvironment(const std::string& entry);

/// The command line of a process, arguments joined by spaces.
std::string commandLine(pid_t pid);

/// The parent of a process, or -1.
pid_t parentOf(pid_t pid);

/// SIGKILLs every process whose environment holds `entry`, except `spare`.
void killProcessesWithEnvironment(const std::string& entry, pid_t spare = -1);

/// On destruction, SIGKILLs every process still running with the fake
/// docker's environment: the fake itself and whatever it started (the
/// installer started with that docker included).
class fakeDockerReaper {
 public:
  explicit fakeDockerReaper(const testing_support::fakeDocker& docker) : entry("FAKE_DOCKER_DIR=" + docker.dir()) {}
  ~fakeDockerReaper() { killProcessesWithEnvironment(entry); }
  fakeDockerReaper(const fakeDockerReaper&) = delete;
  fakeDockerReaper& operator=(const fakeDockerReaper&) = delete;

 private:
  std::string entry;
};

/// Whether `pid` is alive and not a zombie.
bool processAlive(pid_t pid);

/// The installer's standard request from the page.
std::string installRequest(const std::string& smtpPass = "");

/// POSTs `body` to /api/install; the HTTP status, or -1.
int postInstall(int port, const std::string& body);

}  // namespace reliability
