#include "http_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace {

using clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, for poll(); 0 once it has passed.
int msLeft(clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
  // Never negative, because poll takes a negative timeout as "wait forever".
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until `deadline`; false when they did not come.
bool await(int fd, short events, clock::time_point deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    // The time left is worked out again each round, so signals cannot stretch the wait. An error
    // or hang-up also counts as ready; the caller's next socket call reveals it.
    int n = poll(&p, 1, msLeft(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

class socketFd {
 public:
  socketFd() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) return;
    fcntl(fd_, F_SETFD, FD_CLOEXEC);
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
#ifdef SO_NOSIGPIPE
    // Without this, sending to a peer that has closed would raise SIGPIPE, which by default ends
    // the process.
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  }
  ~socketFd() {
    if (fd_ >= 0) close(fd_);
  }
  socketFd(const socketFd&) = delete;
  socketFd& operator=(const socketFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool connectTo(int fd, int port, clock::time_point deadline) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  // An interrupted connect goes on in the background, so it is awaited like EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) return false;
  if (!await(fd, POLLOUT, deadline)) return false;
  // Writable means only that the attempt has ended; SO_ERROR tells how, for example ECONNREFUSED.
  int err = 0;
  socklen_t len = sizeof err;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

bool sendAll(int fd, std::string_view bytes, clock::time_point deadline) {
#ifdef MSG_NOSIGNAL
  constexpr int flags = MSG_NOSIGNAL;
#else
  constexpr int flags = 0;  // the socket is SO_NOSIGPIPE
#endif
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), flags);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!await(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

bool answersHTTP(int port, std::chrono::milliseconds limit) {
  if (port <= 0 || port > 65535) return false;
  auto deadline = clock::now() + limit;
  socketFd s;
  if (s.get() < 0 || !connectTo(s.get(), port, deadline)) return false;
  // HEAD asks for no body; "Connection: close" lets the server end at once.
  constexpr std::string_view request = "HEAD / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  if (!sendAll(s.get(), request, deadline)) return false;
  constexpr std::string_view statusStart = "HTTP/";
  char got[8];
  size_t have = 0;
  while (have < statusStart.size()) {
    if (!await(s.get(), POLLIN, deadline)) return false;
    // Asks only for what is missing, so `got` cannot overflow: after "HT" it asks for 3 more
    // bytes.
    ssize_t n = recv(s.get(), got + have, statusStart.size() - have, 0);
    if (n > 0) {
      have += static_cast<size_t>(n);
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return false;  // closed, or reset, before a status line
    }
  }
  return std::string_view(got, have) == statusStart;
}
