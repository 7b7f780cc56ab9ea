/*
 * Speaks just enough HTTP/1.1 over one blocking loopback socket to send requests and follow an
 * event stream. Received bytes gather in `pending`; the head is cut off first, then the body by
 * its length, and what is left over waits for the next read. The connection opens on first use and
 * is kept between requests until an error or the server's "Connection: close" ends it. Free
 * functions beside the client probe ports and pick single values out of JSON text without parsing
 * it.
 */
#include "http_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace bench {

void httpClient::disconnect() {
  if (fd >= 0) close(fd);
  fd = -1;
  // Bytes left from the old connection would otherwise be read as the start of the next answer.
  pending.clear();
}

// Returns the status code, or -1 when connecting, sending or receiving fails. A failure also
// closes the socket, so the next call connects afresh instead of reading half an answer.
int httpClient::request(const std::string& method, const std::string& path, const std::string& payload,
                        std::string* body) {
  lastAnswerBytes = 0;
  if (fd < 0 && !connectNow()) return -1;
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (method == "POST")
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n";
  req += "\r\n" + payload;
  if (!sendAll(req)) return fail();
  std::string head, lower;
  if (!receiveHead(head, lower)) return fail();
  int status = std::atoi(head.c_str() + head.find(' ') + 1);
  size_t cl = lower.find("\r\ncontent-length:");
  // 17 is the length of "\r\ncontent-length:". Lowercasing goes byte by byte, so an offset found
  // in `lower` fits `head` too.
  size_t length = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 17, nullptr, 10);
  if (body) body->reserve(length);
  while (pending.size() < length)
    if (!receiveMore()) return fail();
  if (body) body->assign(pending, 0, length);
  pending.erase(0, length);
  // The 4 is the blank line's "\r\n\r\n", which receiveHead drops from `head`.
  lastAnswerBytes = head.size() + 4 + length;
  if (lower.find("\r\nconnection: close") != std::string::npos) disconnect();
  return status;
}

int httpClient::openStream(const std::string& path, std::string* contentType) {
  if (fd < 0 && !connectNow()) return -1;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nAccept: text/event-stream\r\n\r\n";
  if (!sendAll(req)) return fail();
  std::string head, lower;
  if (!receiveHead(head, lower)) return fail();
  size_t at = lower.find("\r\ncontent-type:");
  if (contentType)
    *contentType = at == std::string::npos ? "" : head.substr(at + 15, head.find("\r\n", at + 2) - at - 15);
  return std::atoi(head.c_str() + head.find(' ') + 1);
}

// Appends to `to`, handing over buffered bytes before polling, since poll can't see them. True
// with nothing appended means the time ran out; false means the connection is over.
bool httpClient::receive(std::string& to, double seconds) {
  to += pending;
  bool had = !pending.empty();
  pending.clear();
  if (had || fd < 0) return fd >= 0;
  pollfd p{fd, POLLIN, 0};
  int ready = poll(&p, 1, static_cast<int>(seconds * 1000));
  if (ready <= 0) return ready == 0 || errno == EINTR;
  if (!receiveMore()) return false;
  to += pending;
  pending.clear();
  return true;
}

bool httpClient::receiveHead(std::string& head, std::string& lower) {
  size_t headerEnd;
  while ((headerEnd = pending.find("\r\n\r\n")) == std::string::npos)
    if (!receiveMore()) return false;
  head = pending.substr(0, headerEnd);
  pending.erase(0, headerEnd + 4);
  lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return true;
}

int httpClient::fail() {
  disconnect();
  return -1;
}

bool httpClient::connectNow() {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    disconnect();
    return false;
  }
  ++connections;
  return true;
}

bool httpClient::sendAll(const std::string& data) {
  for (size_t done = 0; done < data.size();) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process.
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool httpClient::receiveMore() {
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
    return true;
  }
}

bool portAnswers(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Binding to port 0 lets the kernel choose. The socket is closed before returning, so nothing
// reserves the number; 0 means failure.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// Matches only when no space follows the colon: {"phase":"done"} gives done, a missing name gives
// "?".
std::string jsonString(const std::string& json, const std::string& name) {
  std::string key = "\"" + name + "\":\"";
  size_t at = json.find(key);
  if (at == std::string::npos) return "?";
  at += key.size();
  return json.substr(at, json.find('"', at) - at);
}

// -1 stands for a missing name or a value not starting with a digit, such as null or a negative
// number.
long jsonNumber(const std::string& json, const std::string& name) {
  std::string key = "\"" + name + "\":";
  size_t at = json.find(key);
  if (at == std::string::npos) return -1;
  at += key.size();
  if (at >= json.size() || json[at] < '0' || json[at] > '9') return -1;
  return std::atol(json.c_str() + at);
}

}  // namespace bench
