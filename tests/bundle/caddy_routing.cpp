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

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "http_client.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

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

// One connection to a stand-in upstream: it answers every request with
// "NAME PATH" (the path without its query), as long as Caddy keeps the
// connection open.
class upstreamConnection : public std::enable_shared_from_this<upstreamConnection> {
 public:
  upstreamConnection(tcp::socket s, std::string name) : stream(std::move(s)), name(std::move(name)) {}

  void readRequest() {
    req = {};
    http::async_read(stream, buffer, req, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (!ec) self->answer();
    });
  }

 private:
  void answer() {
    std::string_view target = req.target();
    res = {http::status::ok, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = name + " " + std::string(target.substr(0, target.find('?')));
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::async_write(stream, res, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (!ec && self->res.keep_alive()) self->readRequest();
    });
  }

  beast::tcp_stream stream;
  std::string name;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  http::response<http::string_body> res;
};

// A stand-in upstream on host:port, served by the io_context it is made with.
struct upstream {
  std::string name;
  tcp::acceptor acceptor;

  void acceptNext() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      std::make_shared<upstreamConnection>(std::move(s), name)->readRequest();
      acceptNext();
    });
  }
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

// Listens on host:port with both SO_REUSEADDR and SO_REUSEPORT: the
// frontend shares port 80 with Caddy (see the top of this file).
bool listenShared(tcp::acceptor& acceptor, const std::string& host, int port) {
  beast::error_code ec;
  tcp::endpoint at(asio::ip::make_address_v4(host, ec), static_cast<unsigned short>(port));
  if (!ec) acceptor.open(at.protocol(), ec);
  if (ec) return false;
  int yes = 1;
  setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
  acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return !ec;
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

  // Both upstreams are served by one thread.
  asio::io_context io;
  std::vector<std::unique_ptr<upstream>> upstreams;
  for (auto [name, host, listenPort] :
       {std::tuple("backend", "127.0.0.2", 8000), std::tuple("frontend", "127.0.0.3", 80)}) {
    upstreams.push_back(std::make_unique<upstream>(upstream{name, tcp::acceptor(io)}));
    if (!listenShared(upstreams.back()->acceptor, host, listenPort)) {
      stopCaddy();
      return fail("cannot listen on " + std::string(host) + ":" + std::to_string(listenPort));
    }
    upstreams.back()->acceptNext();
  }
  std::thread serving([&io] { io.run(); });
  auto stopUpstreams = [&] {
    io.stop();
    serving.join();
  };

  // The client never follows a redirect: the Location is what is reported.
  testing_support::httpClient client(caddyPort, std::chrono::seconds(10));

  // Wait for Caddy to answer anything on port 80 (certificates are sought in
  // the background and never arrive here); the limit only keeps a broken
  // run from hanging.
  const testing_support::httpHeaders probeHost = {{"Host", requests.empty() ? "localhost" : requests.front().host}};
  bool up = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!up && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(caddy, &status, WNOHANG) == caddy) {
      stopUpstreams();
      return fail("caddy ended before serving:\n" + fileText(work + "/caddy.log"));
    }
    up = static_cast<bool>(client.get("/", probeHost));
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!up) {
    stopCaddy();
    stopUpstreams();
    return fail("caddy did not answer on port 80:\n" + fileText(work + "/caddy.log"));
  }

  int result = 0;
  for (const request& r : requests) {
    auto res = client.get(r.path, {{"Host", r.host}});
    if (!res) {
      std::cerr << "caddy_routing: no answer for " << r.host << " " << r.path << "\n";
      result = 1;
      continue;
    }
    std::cout << "route\t" << r.host << "\t" << r.path << "\t" << res->status << "\t"
              << res->header("Location") << "\t" << res->body << "\n";
  }
  stopCaddy();
  stopUpstreams();
  return result;
}
