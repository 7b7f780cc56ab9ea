// A small blocking HTTP/1.1 client to 127.0.0.1, and the few looks at the
// installer's answers the figures need.
#pragma once

#include <string>

namespace bench {

/// An HTTP/1.1 client to 127.0.0.1 that keeps its connection open as long
/// as the server does, as a browser does; blocking.
class httpClient {
 public:
  explicit httpClient(int port) : port(port) {}
  ~httpClient() { disconnect(); }
  httpClient(const httpClient&) = delete;
  httpClient& operator=(const httpClient&) = delete;

  /// Opens the connection without sending anything (a browser's preconnect).
  bool connectNow();
  void disconnect();
  bool connected() const { return fd >= 0; }
  /// The connection's socket, -1 when there is none.
  int socket() const { return fd; }

  /// Sends one request and reads the whole answer. Returns the status code,
  /// or -1 when the exchange failed; the body goes to `body` when given.
  int request(const std::string& method, const std::string& path, const std::string& payload = {},
              std::string* body = nullptr);

  /// Sends GET `path` and reads the answer's head only, for an answer whose
  /// body goes on as long as the connection does (an event stream); read it
  /// with `receive`. Returns the status code, or -1; `contentType` gets the
  /// answer's Content-Type.
  int openStream(const std::string& path, std::string* contentType);
  /// Appends to `to` what has come of the body since, waiting up to
  /// `seconds` for something to come; false once the connection has ended.
  bool receive(std::string& to, double seconds);

  /// Bytes of the last answer as they came over the wire: headers and body.
  size_t lastAnswerBytes = 0;
  /// Connections this client has opened.
  int connections = 0;

 private:
  int port;
  int fd = -1;
  std::string pending;

  int fail();
  bool sendAll(const std::string& data);
  bool receiveMore();
  /// Reads an answer's head, as it came and in lower case, without the
  /// blank line; what follows stays in `pending`.
  bool receiveHead(std::string& head, std::string& lower);
};

bool portAnswers(int port);
/// A loopback port nobody listens on right now.
int freePort();

/// The string value of the first `"name":"…"` member in a JSON text, "?"
/// when there is none; enough for the installer's flat phase member.
std::string jsonString(const std::string& json, const std::string& name);
/// The number value of the first `"name":N` member, -1 when there is none.
long jsonNumber(const std::string& json, const std::string& name);

}  // namespace bench
