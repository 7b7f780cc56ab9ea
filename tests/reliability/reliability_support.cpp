/*
 * Gives the fault and load tests their hold on Linux: a private mount namespace, a small tmpfs
 * that can be filled or made read-only, process lookup through /proc, and the install request over
 * HTTP. Enter the namespace before building a tmpfsMount, or the mount is made in the surrounding
 * system. Setup failures of the mounts come back as text, with an empty string for success.
 */
#include "reliability_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace reliability {

std::string enterPrivateMountNamespace() {
  // The static initialiser runs once, so later calls repeat the first outcome, a failure included.
  // unshare moves the calling thread; threads and children created afterwards inherit the new
  // namespace, older threads stay behind.
  static std::string outcome = [] {
    if (geteuid() != 0) return std::string("needs root (mounts a file system)");
    if (unshare(CLONE_NEWNS) != 0) return std::string("cannot make a mount namespace: ") + std::strerror(errno);
    // A new namespace keeps the propagation of the mounts it copies. Where those are shared, a
    // mount made here would still spread outside without this recursive change.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("cannot make the mounts private: ") + std::strerror(errno);
    return std::string();
  }();
  return outcome;
}

tmpfsMount::tmpfsMount(std::string d, size_t bytes, size_t inodes) : dir(std::move(d)) {
  std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (inodes) options += ",nr_inodes=" + std::to_string(inodes);
  if (mount("vemra-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    failure = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    return;
  }
  mounted = true;
}

tmpfsMount::~tmpfsMount() {
  // MNT_DETACH lets the unmount succeed while a process still has files open there.
  if (mounted) umount2(dir.c_str(), MNT_DETACH);
}

std::string tmpfsMount::remountReadOnly() {
  // A remount replaces the flags, so MS_NOSUID and MS_NODEV are repeated to keep them.
  if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0)
    return std::string("cannot remount read-only: ") + std::strerror(errno);
  return {};
}

void fillFileSystem(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string block(4096, '\0');
  // Whole pages first, then single bytes for whatever is left.
  while (write(fd, block.data(), block.size()) > 0) {
  }
  while (write(fd, block.data(), 1) > 0) {
  }
  close(fd);
}

void useUpInodes(const std::string& dir) {
  // The cap ends the loop where inodes are plentiful.
  for (int i = 0; i < 100000; ++i) {
    int fd = open((dir + "/.inode-" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    close(fd);
  }
}

std::vector<pid_t> processesWithEnvironment(const std::string& entry) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Entries such as "self" or "meminfo" are not wholly numeric and so are no pids.
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/environ", std::ios::binary);
    std::string var;
    // The variables are separated by NUL and compared whole, so A=1 does not match A=12.
    while (std::getline(in, var, '\0')) {
      if (var == entry) {
        found.push_back(static_cast<pid_t>(pid));
        break;
      }
    }
  }
  closedir(proc);
  return found;
}

std::string commandLine(pid_t pid) {
  std::string text = testing_support::readFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : text)
    if (c == '\0') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

pid_t parentOf(pid_t pid) {
  std::string stat = testing_support::readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name may itself hold ')' and spaces, so the fields are read after the last ')':
  // "12 (a) b) S 7" gives state S and parent 7.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string state;
  long parent = -1;
  fields >> state >> parent;
  return static_cast<pid_t>(parent);
}

void killProcessesWithEnvironment(const std::string& entry, pid_t spare) {
  // A dying shell may still start a child; look again until none is left.
  for (int round = 0; round < 50; ++round) {
    bool any = false;
    for (pid_t pid : processesWithEnvironment(entry)) {
      if (pid == spare || pid == getpid() || !processAlive(pid)) continue;
      kill(pid, SIGKILL);
      any = true;
    }
    if (!any) return;
    // Killed processes get 20 ms to go; 50 rounds wait about a second at most.
    usleep(20000);
  }
}

bool processAlive(pid_t pid) {
  // Signal 0 delivers nothing and just tests the pid. It succeeds for a zombie too, hence the look
  // at the state letter.
  if (kill(pid, 0) != 0) return false;
  std::string stat = testing_support::readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

std::string installRequest(const std::string& smtpPass) {
  nlohmann::json req = {{"hostname", "localhost"}, {"httpPort", "80"},      {"httpsPort", "443"},
                        {"adminEmail", ""},        {"smtpHost", ""},        {"smtpPort", "587"},
                        {"smtpUser", ""},          {"smtpPass", smtpPass}, {"smtpTls", true}};
  if (!smtpPass.empty()) {
    req["smtpHost"] = "smtp.example.com";
    req["smtpUser"] = "mailer@example.com";
  }
  return req.dump();
}

int postInstall(int port, const std::string& body) {
  auto res = testing_support::httpClient(port).post("/api/install", body, "application/json");
  return res ? res->status : -1;
}

}  // namespace reliability
