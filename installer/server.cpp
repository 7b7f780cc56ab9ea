#include "server.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <httplib.h>
#include <thread>

#include "desktop.h"
#include "docker.h"
#include "embedded.h"
#include "existing_install.h"
#include "install.h"
#include "install_request.h"
#include "platform.h"
#include "preflight.h"
#include "progress_document.h"
#include "settings_check.h"
#include "stack.h"
#include "status_document.h"

namespace {

// Serves every connection on a thread of its own, so connections that sit
// idle or send slowly never keep a new request waiting for a worker. A
// thread that has served its connection parks until the next one: the page
// opens a new connection for every request, and a parked thread takes it
// without the cost of starting a thread. Parked threads sleep on a
// condition variable and cost nothing while nobody asks. The cap only
// guards against running out of threads altogether.
class connectionThreads : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> lock(mu);
    room.wait(lock, [&] { return busy < limit; });
    ++busy;
    pending.push_back(std::move(fn));
    if (parked > 0) {
      --parked;
      work.notify_one();
      return;
    }
    try {
      std::thread([this] { serveConnections(); }).detach();
      ++threads;
    } catch (const std::system_error&) {
      // No thread to be had: serve this connection on the accepting thread.
      std::function<void()> now = std::move(pending.back());
      pending.pop_back();
      lock.unlock();
      now();
      lock.lock();
      --busy;
      room.notify_all();
    }
  }

  void shutdown() override {
    std::unique_lock<std::mutex> lock(mu);
    room.wait(lock, [&] { return busy == 0; });
    stopping = true;
    work.notify_all();
    room.wait(lock, [&] { return threads == 0; });
  }

 private:
  static constexpr size_t limit = 1024;
  std::mutex mu;
  std::condition_variable work;  // a connection waits, or the queue stops
  std::condition_variable room;  // a connection was served, or a thread ended
  std::deque<std::function<void()>> pending;
  size_t busy = 0;     // connections waiting or being served
  size_t parked = 0;   // threads waiting for a connection, less those already called
  size_t threads = 0;  // threads alive
  bool stopping = false;

  void serveConnections() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      work.wait(lock, [&] { return !pending.empty() || stopping; });
      if (pending.empty()) break;
      std::function<void()> fn = std::move(pending.front());
      pending.pop_front();
      lock.unlock();
      fn();
      lock.lock();
      --busy;
      ++parked;
      room.notify_all();
    }
    --threads;
    room.notify_all();
  }
};

void refuse(httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

const std::string* headerOrNull(const httplib::Request& req, const char* name) {
  auto it = req.headers.find(name);
  return it == req.headers.end() ? nullptr : &it->second;
}

constexpr const char* jsonType = "application/json; charset=utf-8";

// A byte offset from a query parameter; 0 when absent or not a number.
size_t offsetParam(const httplib::Request& req, const char* name) {
  std::string text = req.get_param_value(name);
  size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || value > (SIZE_MAX - 9) / 10) return 0;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  return value;
}

}  // namespace

bool hostAllowed(std::string_view host, int port) {
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || host.substr(colon + 1) != std::to_string(port)) return false;
  std::string_view name = host.substr(0, colon);
  if (name == "127.0.0.1") return true;
  if (name.size() != 9) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (static_cast<char>(name[i] | 0x20) != "localhost"[i]) return false;
  return true;
}

bool sameOriginRequest(const std::string* secFetchSite, const std::string* origin, std::string_view host) {
  if (secFetchSite) return *secFetchSite == "same-origin" || *secFetchSite == "none";
  if (origin) return *origin == "http://" + std::string(host);
  return true;
}

localServer::localServer(state& installerState, std::string dir)
    : st(installerState), workDir(std::move(dir)), http(std::make_unique<httplib::Server>()) {
  http->new_task_queue = [] { return new connectionThreads; };
  http->set_payload_max_length(maxRequestBody);
  // One request per connection. The library waits for a connection's next
  // request by polling every 10 ms, so an idle keep-alive connection (a
  // polling page holds one between its polls) would wake the installer a
  // hundred times a second; a new loopback connection per poll costs less.
  http->set_keep_alive_max_count(1);
  // The library polls the same way while a new connection has not sent its
  // request yet (a browser may open one ahead of need); give up on such a
  // connection after a second rather than five.
  http->set_keep_alive_timeout(1);
  // No site may show the installer's page inside a frame of its own.
  http->set_default_headers({{"Content-Security-Policy", "frame-ancestors 'none'"}, {"X-Frame-Options", "DENY"}});
  // The library writes the headers and the body of an answer separately;
  // with Nagle's algorithm the body would wait for the client's delayed
  // acknowledgement of the headers, some 40 ms on every request.
  http->set_tcp_nodelay(true);
  // Called for the listening socket of each port tried, before it is bound.
  http->set_socket_options([this](int sock) {
    // Only SO_REUSEADDR: with SO_REUSEPORT a second installer could share a
    // port that is already in use instead of moving on to the next one.
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    fcntl(sock, F_SETFD, FD_CLOEXEC);
    listenSocket = sock;
  });

  auto route = [this](const httplib::Request& req, httplib::Response& res) {
    if (!hostAllowed(req.get_header_value("Host"), port)) {
      refuse(res, 403, "Richiesta rifiutata: indirizzo non valido.\n");
      return;
    }
    if (req.path == "/api/status") {
      // Only the check view reads dockerOk; during and after a run the last
      // probe stands, so polling costs no docker process.
      if (st.phase() == installPhase::check) st.setDockerOk(checkDocker());
      res.status = 200;
      res.body = statusDocument(st.snapshot());
      return;
    }
    if (req.path == "/api/progress") {
      res.set_content(progressDocument(st.runSince(offsetParam(req, "from")), workDir), jsonType);
      return;
    }
    if (req.path == "/api/checks") {
      res.set_content(checksDocument(platform::name(), workDir, checkDockerState(), checkDisk(workDir),
                                     readExistingInstall(workDir)),
                      jsonType);
      return;
    }
    if (req.path == "/api/ports") {
      std::string http = req.get_param_value("http"), https = req.get_param_value("https");
      if (http.empty()) http = defaultHTTPPort;
      if (https.empty()) https = defaultHTTPSPort;
      res.set_content(portsDocument(checkPort(http, workDir, https), checkPort(https, workDir, http)), jsonType);
      return;
    }
    if (req.path == "/api/install" || req.path == "/api/start-docker") {
      if (req.method != "POST") {
        res.set_header("Allow", "POST");
        refuse(res, 405, "Metodo non consentito: usa POST.\n");
        return;
      }
      if (!sameOriginRequest(headerOrNull(req, "Sec-Fetch-Site"), headerOrNull(req, "Origin"),
                             req.get_header_value("Host"))) {
        refuse(res, 403, "Richiesta rifiutata: proviene da un altro sito.\n");
        return;
      }
      if (req.path == "/api/start-docker") {
        if (startDockerDesktop())
          res.status = 202;
        else
          refuse(res, 501, "Su questo sistema l'installer non può avviare Docker da sé.\n");
        return;
      }
      installReq request = decodeInstallRequest(req.body);
      if (std::vector<fieldError> errors = checkSettings(request); !errors.empty()) {
        res.status = 400;
        res.set_content(fieldErrorsDocument(errors), jsonType);
        return;
      }
      if (!st.beginRun()) {
        refuse(res, 409, "Un'installazione è già in corso.\n");
        return;
      }
      startInstall(st, workDir, std::move(request));
      res.status = 202;
      return;
    }
    std::string_view page = embedded::read("embedded/index.html");
    res.status = 200;
    res.set_content(page.data(), page.size(), "text/html; charset=utf-8");
  };
  // A request that declares no body has none. Answer it before the library
  // would wait for one until the connection closes.
  http->set_pre_routing_handler([route](const httplib::Request& req, httplib::Response& res) {
    bool bodyMethod = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE";
    if (!bodyMethod || req.has_header("Content-Length") || req.has_header("Transfer-Encoding"))
      return httplib::Server::HandlerResponse::Unhandled;
    route(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  const char* everyPath = ".*";
  http->Get(everyPath, route);
  http->Post(everyPath, route);
  http->Put(everyPath, route);
  http->Patch(everyPath, route);
  http->Delete(everyPath, route);
  http->Options(everyPath, route);
}

localServer::~localServer() = default;

int localServer::bindFirstFreePort() {
  for (int tries = 0; tries < portCount; ++tries) {
    if (http->bind_to_port("127.0.0.1", firstPort + tries)) {
      // The library listens with a backlog of 5: a burst of new connections
      // (a page reload, a few tabs) would overflow it and wait for the TCP
      // retransmission, a second or more. Listening again only widens it.
      listen(listenSocket, SOMAXCONN);
      port = firstPort + tries;
      return port;
    }
  }
  return 0;
}

std::string localServer::serve() {
  if (port == 0) return "nessuna porta in ascolto";
  http->listen_after_bind();
  return "il server ha smesso di accettare connessioni";
}
