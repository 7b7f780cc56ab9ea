#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

/// Header fields as sent or received, in order.
using httpHeaders = std::vector<std::pair<std::string, std::string>>;

/// What a server answered to one request.
struct httpAnswer {
  int status = 0;
  httpHeaders headers;
  std::string body;

  /// The value of the first header called `name` (in any case); empty when
  /// there is none.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

/// The outcome of one request: an answer, or why none came.
class httpResult {
 public:
  httpResult(httpAnswer a) : answer(std::move(a)) {}
  static httpResult failure(std::string why);

  explicit operator bool() const { return answer.has_value(); }
  const httpAnswer* operator->() const { return &*answer; }
  const httpAnswer& operator*() const { return *answer; }
  /// Why no answer came; empty when one did.
  const std::string& error() const { return why; }

 private:
  httpResult() = default;
  std::optional<httpAnswer> answer;
  std::string why;
};

/// A blocking HTTP/1.1 client of one server on 127.0.0.1, for tests.
///
/// Every request carries "Host: 127.0.0.1:PORT" unless the caller gives a
/// Host of its own, and a Content-Length whenever it has a body (and for
/// POST, PUT and PATCH always). By default each request has a connection of
/// its own and says "Connection: close"; with `keepAlive` the connection is
/// kept for the next request while the server allows it, and a new one is
/// made when the server has closed it. Each request, connecting included,
/// must be done within the time limit, else it fails.
class httpClient {
 public:
  explicit httpClient(int port, std::chrono::milliseconds limit = std::chrono::seconds(120));
  ~httpClient();
  httpClient(const httpClient&) = delete;
  httpClient& operator=(const httpClient&) = delete;

  void keepAlive(bool on) { keep = on; }
  void timeLimit(std::chrono::milliseconds limit) { this->limit = limit; }

  /// Sends one request and reads its answer; the answer to HEAD has no body.
  /// `target` is the path with any query, sent as it stands.
  httpResult request(std::string_view method, std::string_view target, const httpHeaders& headers = {},
                     std::string_view body = {}, std::string_view contentType = {});

  httpResult get(std::string_view target, const httpHeaders& headers = {}) {
    return request("GET", target, headers);
  }
  httpResult post(std::string_view target, std::string_view body = {}, std::string_view contentType = {},
                  const httpHeaders& headers = {}) {
    return request("POST", target, headers, body, contentType);
  }

  struct connection;

 private:
  int port;
  std::chrono::milliseconds limit;
  bool keep = false;
  std::unique_ptr<connection> open;
};

}  // namespace testing_support
