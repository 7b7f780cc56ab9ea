// Runs the real Caddy with the bundled Caddyfile in front of two tiny
// upstreams and reports which upstream answered each path.
//
//   caddy_routing CADDYFILE WORKDIR PORT PATH...
//
// Everything happens in a network and mount namespace of this process's own
// (so it needs root): the namespace has only its loopback interface, so
// Caddy cannot reach any network and no port can collide with anything
// outside, and /etc/hosts is replaced, inside the namespace only, by a file
// that names "backend" 127.0.0.2 and "frontend" 127.0.0.3 — the upstream
// names of the Caddyfile. The site address comes from VEMRA_PUBLIC_HOSTNAME
// set to ":PORT", which makes Caddy serve plain HTTP on that port for any
// host. Caddy's home, configuration and data directories are under WORKDIR.
//
// Prints one line per PATH: "route", a tab, the path, a tab, the status, a
// tab and the body (the upstreams answer "backend PATH" or "frontend PATH");
// anything else it prints is a diagnosis. Exit status 0
// when every request was answered, 77 when the namespaces cannot be made
// here, 1 on any other failure. The namespaces, the mount and the servers
// vanish with the process; Caddy is killed with it.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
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

struct upstream {
  std::string name;
  std::string host;
  int port;
  httplib::Server server;
  std::thread thread;
};

pid_t startCaddy(const std::string& caddyfile, const std::string& work, int port) {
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
  setenv("VEMRA_PUBLIC_HOSTNAME", (":" + std::to_string(port)).c_str(), 1);
  setenv("HOME", work.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (work + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (work + "/data").c_str(), 1);
  execlp("caddy", "caddy", "run", "--config", caddyfile.c_str(), "--adapter", "caddyfile", static_cast<char*>(nullptr));
  _exit(127);
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return fail("usage: caddy_routing CADDYFILE WORKDIR PORT PATH...");
  const std::string caddyfile = argv[1], work = argv[2];
  const int port = std::stoi(argv[3]);

  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return skip("cannot make private mount and network namespaces");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return skip("cannot make mounts private");
  if (!bringLoopbackUp()) return skip("cannot bring up the namespace's loopback interface");
  const std::string hosts = work + "/hosts";
  {
    std::ofstream out(hosts);
    out << "127.0.0.1\tlocalhost\n127.0.0.2\tbackend\n127.0.0.3\tfrontend\n";
  }
  if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return skip("cannot bind-mount /etc/hosts");

  // Caddy starts while this process has a single thread (it resolves its
  // upstreams only when a request comes, so they can start after it).
  pid_t caddy = startCaddy(caddyfile, work, port);
  if (caddy < 0) return fail("cannot start caddy");
  auto stopCaddy = [&] {
    kill(caddy, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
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
    u->server.Get(".*", [name](const httplib::Request& req, httplib::Response& res) {
      res.set_content(name + " " + req.path, "text/plain");
    });
    if (!u->server.bind_to_port(u->host, u->port)) {
      stopCaddy();
      return fail("cannot listen on " + u->host + ":" + std::to_string(u->port));
    }
  }
  for (auto& u : upstreams) u->thread = std::thread([&s = u->server] { s.listen_after_bind(); });

  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2);
  client.set_read_timeout(10);

  // Wait for Caddy to answer; the limit only keeps a broken run from hanging.
  bool up = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!up && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(caddy, &status, WNOHANG) == caddy) {
      stopUpstreams();
      return fail("caddy ended before serving:\n" + fileText(work + "/caddy.log"));
    }
    up = static_cast<bool>(client.Get("/"));
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!up) {
    stopCaddy();
    stopUpstreams();
    return fail("caddy did not answer on port " + std::to_string(port) + ":\n" + fileText(work + "/caddy.log"));
  }

  int result = 0;
  for (int i = 4; i < argc; ++i) {
    auto res = client.Get(argv[i]);
    if (!res) {
      std::cerr << "caddy_routing: no answer for " << argv[i] << "\n";
      result = 1;
      continue;
    }
    std::cout << "route\t" << argv[i] << "\t" << res->status << "\t" << res->body << "\n";
  }
  stopCaddy();
  stopUpstreams();
  return result;
}
