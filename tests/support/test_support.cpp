/*
 * Runs the installer as a child process against a scripted docker and lets a test steer and watch
 * both from outside. The setters of fakeDocker write small answer files into its control
 * directory, whose path installerProcess hands to the child through the environment. The child's
 * output goes to files, from which the constructor reads the port that the HTTP helpers then talk
 * to. Waiting for that line, for an exit or for a phase goes through eventually(). A fakeDocker
 * has to outlive the installers started with it, because its destructor removes the directory they
 * use.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "instance_lock.h"
#include "platform.h"

extern char** environ;

namespace testing_support {

tempDir::tempDir() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/vemra-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir = tmpl;
}

tempDir::~tempDir() {
  // The error_code overloads keep this destructor from throwing, which would end the test program;
  // a directory that cannot be removed is left behind silently.
  std::error_code ec;
  // Make read-only leftovers of a test removable.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(dir, ec);
}

// A file that cannot be opened reads as empty, so calls() and desktopLog() give nothing, not an
// error, before the first entry is logged.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string fixture(const std::string& path) { return readFile(std::string(SOURCE_DIR) + "/tests/fixtures/" + path); }

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(n, '\0');
  // Keeps the low 8 bits of each 32-bit draw. The standard fixes the mt19937 sequence, so a seed
  // gives the same bytes with every library.
  for (char& c : bytes) c = static_cast<char>(gen());
  return bytes;
}

void writeFile(const std::string& path, const std::string& bytes, mode_t mode) {
  {
    // The inner block flushes and closes the file before chmod. Setting the mode last escapes the
    // umask, also covers a file that existed before, and lets a mode such as 0444 be asked for
    // without hindering the write.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  chmod(path.c_str(), mode);
}

bool fileExists(const std::string& path) {
  struct stat sb;
  // lstat does not follow links, so a dangling symlink counts as existing; fileMode() does follow
  // them.
  return lstat(path.c_str(), &sb) == 0;
}

int fileMode(const std::string& path) {
  struct stat sb;
  if (stat(path.c_str(), &sb) != 0) return -1;
  // Drops the file type but keeps setuid, setgid and sticky: an st_mode of 0100644 gives 0644.
  return static_cast<int>(sb.st_mode & 07777);
}

std::vector<std::string> folderEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code failed;
  for (const auto& e : std::filesystem::directory_iterator(dir, failed)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> untouchedWorkDir() { return {std::string(instanceLockName)}; }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  // A final newline adds no empty entry, but empty lines inside the text stay: "a\n\nb\n" gives
  // "a", "" and "b". Text after the last newline counts as a line too.
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Asked before the clock is read, so `done` runs at least once even with a limit of zero, and
    // once more after the last sleep. A slow `done` is not interrupted and can overrun the limit.
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

webAnswerer::webAnswerer() {
  listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is still 0, so bind lets the kernel pick a free one, and getsockname writes
  // the choice back into `addr`.
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 64) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      pipe2(stopPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("webAnswerer: no listener");
  port_ = ntohs(addr.sin_port);
  // Started last, once the listener and the pipe that serve() polls exist; a throw above leaves no
  // thread to join.
  server = std::thread([this] { serve(); });
}

webAnswerer::~webAnswerer() {
  // The byte wakes serve() from its endless poll. The descriptors are closed only after the join,
  // since the thread may still be using them until then.
  if (write(stopPipe[1], "x", 1) != 1) perror("webAnswerer");
  server.join();
  close(listener);
  close(stopPipe[0]);
  close(stopPipe[1]);
}

void webAnswerer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // The stop pipe is looked at before the listener, so a connection that is pending at shutdown
    // is not taken.
    if (fds[1].revents) return;
    int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    ++taken;
    // Read once per accepted connection, so answer() affects the next one taken. Connections are
    // served one at a time: a silent client can hold up the next for a second.
    if (answering) {
      // The request's first bytes, then the answer; a client that sends
      // nothing within a second is answered all the same.
      pollfd in{conn, POLLIN, 0};
      char request[512];
      // Taking the request in before closing matters: on Linux, closing a TCP socket with unread
      // bytes sends a reset, which can cost the client the reply.
      if (poll(&in, 1, 1000) > 0) {
        [[maybe_unused]] ssize_t got = recv(conn, request, sizeof request, MSG_DONTWAIT);
      }
      constexpr std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      // MSG_NOSIGNAL turns a client that has hung up into an error return; SIGPIPE would kill the
      // whole test program.
      [[maybe_unused]] ssize_t sent = send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    close(conn);
  }
}

// Both members are built before this body runs, so the listener already takes connections when its
// port is published.
fakeDocker::fakeDocker() { writeFile(control / "webport", std::to_string(web.port())); }

namespace {

// The fake reads its answers afresh on every call, and tests change them
// while the installer runs: a call must see the old answer or the new one,
// never a file cut short by the write under way.
void replaceFile(const std::string& path, const std::string& bytes) {
  // The temporary name lies in the same directory, hence on the same filesystem, where rename
  // swaps the files atomically. A reader that has the old file open goes on reading the old bytes.
  std::string next = path + ".next";
  writeFile(next, bytes);
  rename(next.c_str(), path.c_str());
}

}  // namespace

// Each setter writes one file named after the step: exitWith("pull", 1) puts "1" into pull.exit.
// The settings of a step are independent, and each stays until it is set again or reset() removes
// it.
void fakeDocker::exitWith(const std::string& key, int status) {
  replaceFile(control / (key + ".exit"), std::to_string(status));
}
void fakeDocker::output(const std::string& key, const std::string& text) { replaceFile(control / (key + ".out"), text); }
void fakeDocker::errors(const std::string& key, const std::string& text) { replaceFile(control / (key + ".err"), text); }
void fakeDocker::delay(const std::string& key, double seconds) {
  // to_string writes six decimals, so 0.5 becomes "0.500000".
  replaceFile(control / (key + ".delay"), std::to_string(seconds));
}
void fakeDocker::killWith(const std::string& key, const std::string& signal) {
  replaceFile(control / (key + ".signal"), signal);
}
void fakeDocker::hang(const std::string& key) { replaceFile(control / (key + ".hang"), ""); }
void fakeDocker::reset(const std::string& key) {
  // The list has to name every suffix the setters use, or that answer would survive a reset.
  // Unlinking one that was never set fails harmlessly.
  for (const char* what : {".exit", ".out", ".err", ".delay", ".signal", ".hang"}) unlink((control / (key + what)).c_str());
}

std::vector<std::string> fakeDocker::calls() const { return lines(readFile(control / "calls")); }

std::vector<std::string> fakeDocker::systemCalls() const { return lines(readFile(control / "system-calls")); }

std::vector<std::string> fakeDocker::callArgs() const {
  std::vector<std::string> args;
  // Without a tab, find gives npos and the whole line is kept.
  for (const std::string& call : calls()) args.push_back(call.substr(0, call.find('\t')));
  return args;
}

// The environment is built in layers, later ones winning: the test's own, the values set here,
// extraEnv, then unsetEnv. sharedHome is set before the body because home() depends on it.
installerProcess::installerProcess(const fakeDocker& docker, options opts) : sharedHome(opts.home) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Splits at the first "=", so "A=b=c" keeps the value "b=c". Holding the entries in a map
    // makes an override replace the inherited value, where a list would carry the name twice.
    size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // workDir() expects the work folder under HOME; an inherited value would name a configuration
  // folder outside the temporary home.
  env.erase("XDG_CONFIG_HOME");
  env["HOME"] = home();
  // The fakes come first; docker is hidden by a directory that holds only
  // the desktop tools when a test wants docker absent from PATH.
  env["PATH"] = std::string(FAKES_DIR) + ":/usr/bin:/bin";
  if (!opts.fakeDockerOnPath) {
    std::string bin = home() + "/bin";
    // In a shared home the folder and links may exist already; mkdir and symlink then fail and the
    // earlier ones serve.
    mkdir(bin.c_str(), 0755);
    for (const char* tool : {"open", "xdg-open", "osascript", "zenity", "notify-send"})
      symlink((std::string(FAKES_DIR) + "/recorder").c_str(), (bin + "/" + tool).c_str());
    env["PATH"] = bin + ":/usr/bin:/bin";
  }
  env["FAKE_DOCKER_DIR"] = docker.dir();
  // pkexec and the system programs answer from the same folder.
  env["FAKE_SYSTEM_DIR"] = docker.dir();
  env["FAKE_DESKTOP_LOG"] = outputDir / "desktop.log";
  env["DISPLAY"] = ":99";
  for (const auto& [k, v] : opts.extraEnv) env[k] = v;
  for (const std::string& k : opts.unsetEnv) env.erase(k);

  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // The pointers refer into envStrings, so they are taken only once it has stopped growing, and it
  // must live until the spawn. The same holds for args and argv.
  std::vector<char*> envp;
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // Files, not pipes: the child cannot block on a full pipe nobody reads, and the output stays
  // readable after it exits.
  std::string out = outputDir / "stdout", err = outputDir / "stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, home().c_str());
  // The installer must not inherit what the test holds (sockets, pipes).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  platform::closeOtherDescriptors(&fa, &attr);
  // With a wrapper the spawned program is its first entry, which needs a path because posix_spawn
  // does not search PATH. `child` is then the wrapper's pid, the installer's only if the wrapper
  // execs it.
  std::vector<std::string> args = opts.wrapper;
  args.push_back(VEMRA_INSTALLER_BINARY);
  args.insert(args.end(), opts.arguments.begin(), opts.arguments.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&child, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start the installer");
  if (!opts.waitForStartLine) return;

  const std::string prefix = "vemra installer: apertura di http://127.0.0.1:";
  bool started = eventually([&] {
    std::string text = readFile(out);
    size_t at = text.find(prefix);
    // Waits for the newline as well, since a port caught half-written, such as "80" of 8080, would
    // parse as a valid number.
    if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
    boundPort = std::atoi(text.c_str() + at + prefix.size());
    return true;
  });
  if (!started) throw std::runtime_error("the installer printed no start-up line");
}

installerProcess::~installerProcess() {
  // After wait() has collected the child, its pid may belong to another process, so it must not be
  // signalled. The body runs before the members are destroyed, so the child is dead when its
  // directories go.
  if (!reaped && child > 0) {
    ::kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
}

std::string installerProcess::workDir() const {
#if defined(__APPLE__)
  return home() + "/Library/Application Support/vemra";
#else
  return home() + "/.config/vemra";
#endif
}

std::string installerProcess::desktopLog() const { return readFile(outputDir / "desktop.log"); }

std::unique_ptr<httpClient> installerProcess::client() const { return std::make_unique<httpClient>(boundPort); }

int installerProcess::wait(std::chrono::milliseconds limit) {
  int status = 0;
  // Call this once per process: waitpid hands over a child's status a single time.
  if (!eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, limit)) {
    ::kill(child, SIGKILL);
    waitpid(child, &status, 0);
    reaped = true;
    return -2;
  }
  reaped = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string installerProcess::standardOutput() const { return readFile(outputDir / "stdout"); }
std::string installerProcess::standardError() const { return readFile(outputDir / "stderr"); }
void installerProcess::kill(int signal) { ::kill(child, signal); }

namespace {

// One write, as the kernel's files under /proc/self want it.
bool writeProcFile(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel accepts a uid_map or gid_map in a single write, so a short write counts as failure,
  // not as something to continue.
  bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return whole;
}

}  // namespace

std::string ownLoopback() {
  // Read before unshare: inside a new user namespace that has no mapping yet, these calls return
  // the overflow id instead.
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  // Call this before making a fakeDocker. Its webAnswerer starts a thread, and the kernel refuses
  // a new user namespace to a process with several threads; its listener would also stay in the
  // old network.
  if (unshare(CLONE_NEWNET) != 0) {
    // Not root: a user namespace of its own gives the rights to make one.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
      return std::string("cannot make a network namespace: ") + std::strerror(errno);
    // Without privileges, setgroups must be denied before gid_map may be written. A map line such
    // as "1000 1000 1" maps one id, inside and outside alike.
    if (!writeProcFile("/proc/self/setgroups", "deny") ||
        !writeProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
        !writeProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
      return std::string("cannot map this user into its namespace: ") + std::strerror(errno);
  }
  // Only a handle for the ioctls, but opened after unshare, because a socket belongs to the
  // network namespace it was made in.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  // Loopback starts down in a new namespace. The flags are read first so that setting IFF_UP keeps
  // the others.
  bool up = ioctl(fd, SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &lo) == 0);
  std::string why = up ? "" : std::string("cannot bring loopback up: ") + std::strerror(errno);
  close(fd);
  return why;
}

int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // A signal before any byte went out is retried. A partial send drops what was taken: if 6 of
    // 10 bytes go, the next round offers the last 4.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string receive(int fd, std::chrono::milliseconds limit, size_t maxBytes) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (got.size() < maxBytes) {
    // Measured against one fixed deadline, so a peer that trickles bytes cannot stretch the limit.
    // Less than a whole millisecond left rounds to 0 and ends the read.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    // maxBytes is checked between reads only, so the result can exceed it by almost one buffer.
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::string statusDocumentText(int port) {
  auto res = httpClient(port).get("/api/status");
  return res ? res->body : std::string();
}

nlohmann::json status(int port) {
  return nlohmann::json::parse(statusDocumentText(port), nullptr, /*allow_exceptions=*/false);
}

bool awaitPhase(int port, const std::string& phase, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        nlohmann::json doc = status(port);
        // value() throws on anything but an object; the check turns a failed request into another
        // round of polling.
        return doc.is_object() && doc.value("phase", "") == phase;
      },
      limit);
}

nlohmann::json answerDocument(const installerProcess& installer, const std::string& path) {
  auto res = installer.client()->get(path);
  // A failed request or another status gives null, an unparsable body a discarded value; neither
  // passes is_object().
  if (!res || res->status != 200) return nlohmann::json();
  return nlohmann::json::parse(res->body, nullptr, false);
}

std::unique_ptr<installerProcess> headlessBackup(const fakeDocker& docker, const installerProcess& page,
                                                 const std::string& limits) {
  installerProcess::options opts;
  opts.arguments = {"--backup"};
  // `page` has to outlive the backup when it owns this home, since its destructor removes the
  // directory.
  opts.home = page.home();
  opts.waitForStartLine = false;
  if (!limits.empty()) opts.extraEnv["VEMRA_TEST_DOCKER_LIMITS"] = limits;
  return std::make_unique<installerProcess>(docker, opts);
}

httpResult postJSON(const installerProcess& installer, const std::string& path, const std::string& body) {
  return installer.client()->post(path, body, "application/json");
}

nlohmann::json endedRun(const installerProcess& installer) {
  // Kept outside the lambda, so after a timeout the last answer is returned whatever its phase;
  // callers check the phase themselves.
  nlohmann::json p;
  eventually([&] {
    p = answerDocument(installer, "/api/progress");
    return p.is_object() && (p["phase"] == "done" || p["phase"] == "error");
  });
  return p;
}

std::string shellOutput(const std::string& shellCommand) {
  // The pipe carries standard output; standard error joins it only when the command redirects it,
  // as with "2>&1".
  FILE* out = popen(shellCommand.c_str(), "r");
  if (!out) return "";
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
  pclose(out);
  return text;
}

void installStack(const installerProcess& installer) {
  auto res = postJSON(installer, "/api/install");
  // 202 says the run was accepted, not finished, hence the wait below. A failed ASSERT returns
  // from this function only.
  ASSERT_TRUE(res && res->status == 202) << (res ? res->body : "no answer");
  nlohmann::json ended = endedRun(installer);
  ASSERT_EQ(ended.value("phase", ""), "done") << ended.dump();
}

// An AF_INET address, or AF_INET6 when `ip` has a colon.
sockaddr_storage socketAddress(const char* ip, int port) {
  sockaddr_storage s{};
  if (std::strchr(ip, ':')) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(s);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(inet_pton(AF_INET6, ip, &in6.sin6_addr), 1) << ip;
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(s);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(inet_pton(AF_INET, ip, &in.sin_addr), 1) << ip;
  }
  return s;
}

}  // namespace testing_support
