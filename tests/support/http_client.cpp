#include "http_client.h"

#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

bool sameName(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

// An idle kept-alive connection is readable only when the server has closed
// it (or sent something unasked for): either way it cannot carry a request.
bool unusable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) != 0;
}

}  // namespace

std::string httpAnswer::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return v;
  return "";
}

bool httpAnswer::hasHeader(std::string_view name) const {
  for (const auto& h : headers)
    if (sameName(h.first, name)) return true;
  return false;
}

httpResult httpResult::failure(std::string why) {
  httpResult r;
  r.why = std::move(why);
  return r;
}

struct httpClient::connection {
  asio::io_context io;
  beast::tcp_stream stream{io};
  beast::flat_buffer buffer;
};

httpClient::httpClient(int port, std::chrono::milliseconds limit) : port(port), limit(limit) {}
httpClient::~httpClient() = default;

httpResult httpClient::request(std::string_view method, std::string_view target, const httpHeaders& headers,
                               std::string_view body, std::string_view contentType) {
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  bool hostGiven = false;
  for (const auto& [name, value] : headers) hostGiven = hostGiven || sameName(name, "Host");
  if (!hostGiven) req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [name, value] : headers) req.insert(name, value);
  if (!contentType.empty()) req.set(http::field::content_type, contentType);
  req.body() = std::string(body);
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") req.content_length(body.size());
  if (!keep) req.set(http::field::connection, "close");

  if (open && unusable(open->stream.socket().native_handle())) open.reset();
  const bool connect = !open;
  if (connect) open = std::make_unique<connection>();
  connection& c = *open;

  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  if (method == "HEAD") parser.skip(true);
  beast::error_code failure;
  auto readAnswer = [&] {
    http::async_read(c.stream, c.buffer, parser, [&](beast::error_code ec, size_t) { failure = ec; });
  };
  auto send = [&] {
    http::async_write(c.stream, req, [&](beast::error_code ec, size_t) {
      if (ec)
        failure = ec;
      else
        readAnswer();
    });
  };
  // The deadline covers every step; when it passes, the stream is closed
  // and the pending step ends with a timeout.
  c.io.restart();  // run() left it stopped once it ran out of work
  c.stream.expires_after(limit);
  if (connect) {
    asio::ip::tcp::endpoint server(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    c.stream.async_connect(server, [&](beast::error_code ec) {
      if (ec)
        failure = ec;
      else
        send();
    });
  } else {
    send();
  }
  c.io.run();

  if (failure || !parser.is_done()) {
    open.reset();
    // A kept-alive connection may be closed by the server for idleness
    // just as a request goes out on it; nothing of an answer came, and the
    // request may never have been read. HTTP lets a client send a
    // GET or HEAD again on a new connection then (RFC 9112, 9.3.1), as
    // browsers do; a new connection's failure is final.
    if (!connect && !parser.got_some() && (method == "GET" || method == "HEAD"))
      return request(method, target, headers, body, contentType);
    return httpResult::failure(failure ? failure.message() : "no whole answer");
  }
  const auto& msg = parser.get();
  httpAnswer answer;
  answer.status = static_cast<int>(msg.result_int());
  for (const auto& field : msg) answer.headers.emplace_back(field.name_string(), field.value());
  answer.body = msg.body();
  if (!keep || !msg.keep_alive()) open.reset();
  return answer;
}

}  // namespace testing_support
