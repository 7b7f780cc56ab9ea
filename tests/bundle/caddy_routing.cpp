// Runs the real Caddy with the bundled Caddyfile, as the reverse-proxy
// container runs it, in front of two tiny upstreams, and reports how it
// answers each request.
//
//   caddy_routing CADDYFILE WORKDIR [NAME=VALUE]... -- [HOST PATH]...
//
// Caddy's environment is exactly the NAME=VALUE arguments (the container's
// environment, as Compose resolves it) plus what the Caddy image sets:
// PATH, and the configuration and data directories (under WORKDIR, as is
// HOME). Like in the container, Caddy listens on ports 80 and 443 and finds
// its upstreams as "backend" port 8000 and "frontend" port 80.
//
// Everything happens in a network and mount namespace of this process's own
// (so it needs root): the namespace has only its loopback interface, so
// Caddy cannot reach any network (a certificate authority included) and no
// port can collide with anything outside. Inside the namespace only:
//  - /etc/hosts names "backend" 127.0.0.2 and "frontend" 127.0.0.3, where
//    the stand-in upstreams listen; the frontend's 127.0.0.3:80 lives beside
//    Caddy's wildcard port 80 because both set SO_REUSEPORT, and the kernel
//    hands a connection to the more specific address;
//  - the system's trust store directories are empty scratch file systems, so
//    a configuration that makes Caddy install its own root certificate
//    cannot change the machine's trust store.
//
// Each request goes to Caddy's port 80 with the given Host header, as it
// arrives in the container from the published HTTP port. Prints one line per
// request: "route", the host, the path, the status, the Location header and
// the body, separated by tabs (the upstreams answer "backend PATH" or
// "frontend PATH"); anything else it prints is a diagnosis. Exit status 0
// when every request was answered, 77 when the namespaces cannot be made
// here, 1 on any other failure. The namespaces, the mounts and the servers
// vanish with the process; Caddy is killed with it.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

constexpr int cannotRunHere = 77;
constexpr int caddyPort = 80;

int skip(const std::string& why) {
  std::cerr << "caddy_routing: " << why << ": " << std::strerror(errno) << "\n";
  return cannotRunHere;
}

int fail(const std::string& why) {
  std::cerr << "caddy_routing: " << why << "\n";
  return 1;
}

bool bringLoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

bool isDirectory(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Where Caddy (through its trust store library) puts its root certificate on
// Debian, and what update-ca-certificates then rewrites.
bool hideTrustStore() {
  for (const char* dir : {"/usr/local/share/ca-certificates", "/etc/ssl/certs"})
    if (isDirectory(dir) && mount("scratch", dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return false;
  return true;
}

struct upstream {
  std::string name;
  std::string host;
  int port;
  httplib::Server server;
  std::thread thread;
};

struct request {
  std::string host;
  std::string path;
};

pid_t startCaddy(const std::string& caddyfile, const std::string& work, const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + work, "XDG_CONFIG_HOME=" + work + "/config",
                                  "XDG_DATA_HOME=" + work + "/data"};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string log = work + "/caddy.log";

  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out >= 0) {
    dup2(out, 1);
    dup2(out, 2);
  }
  int in = open("/dev/null", O_RDONLY);
  if (in >= 0) dup2(in, 0);
  if (chdir(work.c_str()) != 0) _exit(127);
  const char* argv[] = {"caddy", "run", "--config", caddyfile.c_str(), "--adapter", "caddyfile", nullptr};
  // The program is looked up in this helper's PATH; Caddy gets only envp.
  execvpe("caddy", const_cast<char* const*>(argv), envp.data());
  _exit(127);
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Both options on every upstream socket: the frontend shares port 80 with
// Caddy (see the top of this file).
void reusePort(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage = "usage: caddy_routing CADDYFILE WORKDIR [NAME=VALUE]... -- [HOST PATH]...";
  if (argc < 3) return fail(usage);
  const std::string caddyfile = argv[1], work = argv[2];
  std::vector<std::string> caddyEnv;
  int i = 3;
  for (; i < argc && std::string(argv[i]) != "--"; ++i) {
    if (std::strchr(argv[i], '=') == nullptr) return fail(usage);
    caddyEnv.push_back(argv[i]);
  }
  if (i == argc || (argc - i - 1) % 2 != 0) return fail(usage);
  std::vector<request> requests;
  for (++i; i < argc; i += 2) requests.push_back({argv[i], argv[i + 1]});

  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return skip("cannot make private mount and network namespaces");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return skip("cannot make mounts private");
  if (!bringLoopbackUp()) return skip("cannot bring up the namespace's loopback interface");
  const std::string hosts = work + "/hosts";
  {
    std::ofstream out(hosts);
    out << "127.0.0.1\tlocalhost\n127.0.0.2\tbackend\n127.0.0.3\tfrontend\n";
  }
  if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return skip("cannot bind-mount /etc/hosts");
  if (!hideTrustStore()) return skip("cannot hide the system's trust store");

  // Caddy starts while this process has a single thread (it resolves its
  // upstreams only when a request comes, so they can start after it).
  pid_t caddy = startCaddy(caddyfile, work, caddyEnv);
  if (caddy < 0) return fail("cannot start caddy");
  auto stopCaddy = [&] {
    kill(caddy, SIGTERM);
    int status = 0;
    for (int n = 0; n < 100; ++n) {
      if (waitpid(caddy, &status, WNOHANG) == caddy) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(caddy, SIGKILL);
    waitpid(caddy, &status, 0);
  };

  std::vector<std::unique_ptr<upstream>> upstreams;
  for (auto [name, host, listenPort] :
       {std::tuple("backend", "127.0.0.2", 8000), std::tuple("frontend", "127.0.0.3", 80)}) {
    upstreams.push_back(std::make_unique<upstream>());
    upstreams.back()->name = name;
    upstreams.back()->host = host;
    upstreams.back()->port = listenPort;
  }
  auto stopUpstreams = [&] {
    for (auto& u : upstreams) {
      u->server.stop();
      if (u->thread.joinable()) u->thread.join();
    }
  };
  for (auto& u : upstreams) {
    std::string name = u->name;
    u->server.set_socket_options(reusePort);
    u->server.Get(".*", [name](const httplib::Request& req, httplib::Response& res) {
      res.set_content(name + " " + req.path, "text/plain");
    });
    if (!u->server.bind_to_port(u->host, u->port)) {
      stopCaddy();
      return fail("cannot listen on " + u->host + ":" + std::to_string(u->port));
    }
  }
  for (auto& u : upstreams) u->thread = std::thread([&s = u->server] { s.listen_after_bind(); });

  httplib::Client client("127.0.0.1", caddyPort);
  client.set_connection_timeout(2);
  client.set_read_timeout(10);
  client.set_follow_location(false);

  // Wait for Caddy to answer anything on port 80 (certificates are sought in
  // the background and never arrive here); the limit only keeps a broken
  // run from hanging.
  const httplib::Headers probeHost = {{"Host", requests.empty() ? "localhost" : requests.front().host}};
  bool up = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!up && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(caddy, &status, WNOHANG) == caddy) {
      stopUpstreams();
      return fail("caddy ended before serving:\n" + fileText(work + "/caddy.log"));
    }
    up = static_cast<bool>(client.Get("/", probeHost));
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!up) {
    stopCaddy();
    stopUpstreams();
    return fail("caddy did not answer on port 80:\n" + fileText(work + "/caddy.log"));
  }

  int result = 0;
  for (const request& r : requests) {
    auto res = client.Get(r.path, {{"Host", r.host}});
    if (!res) {
      std::cerr << "caddy_routing: no answer for " << r.host << " " << r.path << "\n";
      result = 1;
      continue;
    }
    std::cout << "route\t" << r.host << "\t" << r.path << "\t" << res->status << "\t"
              << res->get_header_value("Location") << "\t" << res->body << "\n";
  }
  stopCaddy();
  stopUpstreams();
  return result;
}
