#include "http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <optional>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// A request head larger than this is refused (431).
constexpr size_t maxHead = 16 * 1024;
// After the last answer on a connection the server reads and drops what the
// client still sends, for at most this long, so that the close does not
// reset the connection before the client has read the answer.
constexpr auto lingerTime = std::chrono::seconds(2);

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

class connection;

}  // namespace

const std::string* httpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (equalsIgnoringCase(key, name)) return &value;
  return nullptr;
}

std::string httpRequest::param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    if (percentDecoded(pair.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : percentDecoded(pair.substr(eq + 1));
  }
  return {};
}

struct httpServer::impl {
  explicit impl(options o) : opts(std::move(o)), workers(static_cast<size_t>(std::max(1, opts.workers))) {}

  options opts;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptRetry{io};
  asio::thread_pool workers;
  // The open event streams; touched on the server's thread only.
  std::list<std::weak_ptr<connection>> streams;
  // Set while a call to pushStreams is queued on the server's thread.
  std::atomic<bool> pushQueued{false};

  void accept();
  void pushStreams();
};

namespace {

// One client connection, served on the server's thread. It reads a request,
// has it answered, writes the answer and, when both sides keep the
// connection, waits for the next. Every wait has a deadline, except an
// event stream's wait for something to send.
class connection : public std::enable_shared_from_this<connection> {
 public:
  connection(httpServer::impl& server, tcp::socket socket, bool admitted)
      : server(server), stream(std::move(socket)), admitted(admitted) {}

  void start() { readRequest(); }

  // Sends what the event stream has that is new, unless a write is under way
  // (its completion asks again).
  void pushEvents() {
    if (!nextEvents || writing || closed) return;
    std::string events = nextEvents();
    if (events.empty()) return;
    writeRaw(std::move(events));
  }

 private:
  // A streamed body reaches its route's sink in pieces of at most this size.
  static constexpr size_t pieceSize = 128 * 1024;

  httpServer::impl& server;
  beast::tcp_stream stream;
  const bool admitted;
  beast::flat_buffer buffer;
  // A request is read in two steps: its head, then (once its route is
  // chosen) its body, collected whole or handed on in pieces.
  std::optional<bhttp::request_parser<bhttp::empty_body>> headParser;
  std::optional<bhttp::request_parser<bhttp::string_body>> bodyParser;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> pieceParser;
  // The request whose streamed body is being read, and where it goes.
  httpRequest streamed;
  routing streamedRoute;
  std::unique_ptr<char[]> piece;
  // The answer being written; its body is `ownedBody` or bytes that outlive
  // the connection. Both are let go as soon as the answer is out, so a
  // connection that stays open holds no old answer.
  std::string ownedBody;
  bhttp::response<bhttp::span_body<const char>> answer;
  std::string raw;  // an event stream's bytes being written
  std::function<std::string()> nextEvents;
  bool writing = false;
  bool closed = false;
  char discard[4096];

  void readRequest() {
    headParser.emplace();
    headParser->header_limit(maxHead);
    // The body's limit depends on the route, known only once the head is in.
    headParser->body_limit(boost::none);
    stream.expires_after(server.opts.idleTime);
    bhttp::async_read_header(stream, buffer, *headParser,
                             [self = shared_from_this()](beast::error_code ec, size_t) { self->onHead(ec); });
  }

  // Whether a failed read is one to answer 400 (the client sent something
  // that is not HTTP) rather than a connection to drop.
  static bool malformed(beast::error_code ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
  }

  void onHead(beast::error_code ec) {
    bool nothingRead = ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
                       ec == asio::error::connection_reset || ec == asio::error::operation_aborted;
    if (nothingRead) return close();
    if (!admitted) return send(server.opts.refusal, false, false);
    if (ec == bhttp::error::header_limit) return send(plain(431, "Intestazioni troppo grandi.\n"), false, false);
    if (ec) return malformed(ec) ? send(plain(400, "Richiesta non valida.\n"), false, false) : close();

    const auto& head = headParser->get();
    httpRequest request;
    request.method = std::string(head.method_string());
    std::string_view target = head.target();
    size_t question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
    for (const auto& field : head) request.headers.emplace_back(field.name_string(), field.value());
    bool keepAlive = head.keep_alive();
    bool isHead = head.method() == bhttp::verb::head;
    boost::optional<uint64_t> length = headParser->content_length();

    routing chosen = server.opts.route(request);
    if (chosen.bodySink) {
      if (length && *length > chosen.maxStreamedBody) return send(tooLarge(), false, false);
      return startStreamedBody(std::move(request), std::move(chosen), keepAlive, isHead);
    }
    if (length && *length > server.opts.maxBody) return send(tooLarge(), false, false);
    if (headParser->is_done()) return dispatch(std::move(chosen), std::move(request), keepAlive, isHead);

    bodyParser.emplace(std::move(*headParser));
    bodyParser->body_limit(server.opts.maxBody);
    // No new deadline: the whole request must come within the idle time.
    bhttp::async_read(stream, buffer, *bodyParser,
                      [self = shared_from_this(), chosen = std::move(chosen), request = std::move(request), keepAlive,
                       isHead](beast::error_code ec, size_t) mutable {
                        if (ec == bhttp::error::body_limit) return self->send(tooLarge(), false, false);
                        if (ec) return malformed(ec) ? self->send(plain(400, "Richiesta non valida.\n"), false, false)
                                                     : self->close();
                        request.body = std::move(self->bodyParser->get().body());
                        self->bodyParser.reset();
                        self->dispatch(std::move(chosen), std::move(request), keepAlive, isHead);
                      });
  }

  // A body handed to the route's sink as it arrives, through one buffer of
  // pieceSize bytes, so a connection's memory does not grow with the body.
  void startStreamedBody(httpRequest request, routing chosen, bool keepAlive, bool isHead) {
    streamed = std::move(request);
    streamedRoute = std::move(chosen);
    pieceParser.emplace(std::move(*headParser));
    // Only a chunked body can still grow past the limit.
    pieceParser->body_limit(streamedRoute.maxStreamedBody);
    if (pieceParser->is_done()) return endStreamedBody(true, keepAlive, isHead, false);
    if (!piece) piece = std::make_unique<char[]>(pieceSize);
    const std::string* expect = streamed.header("Expect");
    if (expect && equalsIgnoringCase(*expect, "100-continue")) {
      static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
      stream.expires_after(server.opts.writeTime);
      asio::async_write(stream, asio::buffer(goOn.data(), goOn.size()),
                        [self = shared_from_this(), keepAlive, isHead](beast::error_code ec, size_t) {
                          if (ec) return self->endStreamedBody(false, false, isHead, false);
                          self->readPiece(keepAlive, isHead);
                        });
      return;
    }
    readPiece(keepAlive, isHead);
  }

  // Each piece must come within the idle time; the whole may take longer.
  void readPiece(bool keepAlive, bool isHead) {
    auto& body = pieceParser->get().body();
    body.data = piece.get();
    body.size = pieceSize;
    stream.expires_after(server.opts.idleTime);
    bhttp::async_read_some(stream, buffer, *pieceParser,
                           [self = shared_from_this(), keepAlive, isHead](beast::error_code ec, size_t) {
                             self->onPiece(ec, keepAlive, isHead);
                           });
  }

  void onPiece(beast::error_code ec, bool keepAlive, bool isHead) {
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t got = pieceSize - pieceParser->get().body().size;
    if (got > 0 && ec != bhttp::error::body_limit && !streamedRoute.bodySink(std::string_view(piece.get(), got)))
      return endStreamedBody(false, false, isHead, false);
    if (ec == bhttp::error::body_limit) return endStreamedBody(false, false, isHead, true);
    if (ec) return endStreamedBody(false, false, isHead, false);
    if (pieceParser->is_done()) return endStreamedBody(true, keepAlive, isHead, false);
    readPiece(keepAlive, isHead);
  }

  // Runs the handler of a streamed body, whether it ended or not. A body
  // that grew past its limit is answered 413 whatever the handler says.
  void endStreamedBody(bool complete, bool keepAlive, bool isHead, bool overLimit) {
    pieceParser.reset();
    piece.reset();
    streamed.bodyComplete = complete;
    routing chosen = std::move(streamedRoute);
    streamedRoute = {};
    chosen.bodySink = nullptr;
    if (overLimit) {
      chosen.handle = [handle = std::move(chosen.handle)](const httpRequest& request) {
        answerSafely(handle, request);
        return tooLarge();
      };
    }
    dispatch(std::move(chosen), std::exchange(streamed, {}), keepAlive, isHead);
  }

  void dispatch(routing chosen, httpRequest request, bool keepAlive, bool isHead) {
    if (chosen.where == handlerThread::connections)
      return send(answerSafely(chosen.handle, request), keepAlive, isHead);
    asio::post(server.workers, [self = shared_from_this(), handle = std::move(chosen.handle),
                                request = std::move(request), keepAlive, isHead] {
      httpResponse res = answerSafely(handle, request);
      asio::post(self->server.io, [self, res = std::move(res), keepAlive, isHead]() mutable {
        self->send(std::move(res), keepAlive, isHead);
      });
    });
  }

  static httpResponse tooLarge() { return plain(413, "Richiesta troppo grande.\n"); }

  static httpResponse answerSafely(const std::function<httpResponse(const httpRequest&)>& handle,
                                   const httpRequest& request) {
    try {
      return handle(request);
    } catch (const std::exception&) {
      return plain(500, "Errore interno dell'installer.\n");
    }
  }

  static httpResponse plain(int status, const char* text) {
    httpResponse res;
    res.status = status;
    res.contentType = "text/plain; charset=utf-8";
    res.body = text;
    return res;
  }

  void send(httpResponse res, bool keepAlive, bool head) {
    if (closed) return;
    if (res.nextEvents) return startEvents(std::move(res));
    answer = {};
    answer.result(static_cast<unsigned>(res.status));
    answer.version(11);
    for (const auto& [name, value] : server.opts.commonHeaders) answer.set(name, value);
    for (const auto& [name, value] : res.headers) answer.set(name, value);
    if (!res.contentType.empty()) answer.set(bhttp::field::content_type, res.contentType);
    answer.keep_alive(keepAlive);
    ownedBody = std::move(res.body);
    std::string_view body = res.fixedBody.data() ? res.fixedBody : std::string_view(ownedBody);
    if (head) {
      answer.content_length(body.size());
    } else {
      answer.body() = {body.data(), body.size()};
      answer.prepare_payload();
    }
    writing = true;
    stream.expires_after(server.opts.writeTime);
    bhttp::async_write(stream, answer, [self = shared_from_this(), keepAlive](beast::error_code ec, size_t) {
      self->writing = false;
      self->answer = {};
      self->ownedBody = std::string();
      if (ec) return self->close();
      if (keepAlive) return self->readRequest();
      self->lingerThenClose();
    });
  }

  // The head of an event stream. Its body runs until the connection closes,
  // so it needs neither a length nor chunks.
  void startEvents(httpResponse res) {
    std::string head = "HTTP/1.1 " + std::to_string(res.status) + " OK\r\n";
    for (const auto& [name, value] : server.opts.commonHeaders) head += name + ": " + value + "\r\n";
    for (const auto& [name, value] : res.headers) head += name + ": " + value + "\r\n";
    head += "Content-Type: text/event-stream\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    nextEvents = std::move(res.nextEvents);
    head += nextEvents();
    server.streams.push_back(weak_from_this());
    // The client sends nothing more; anything it sends, or its going away,
    // ends the stream. This wait has no deadline and costs nothing.
    stream.socket().async_read_some(asio::buffer(discard), [self = shared_from_this()](beast::error_code, size_t) {
      self->close();
    });
    writeRaw(std::move(head));
  }

  void writeRaw(std::string bytes) {
    raw = std::move(bytes);
    writing = true;
    stream.expires_after(server.opts.writeTime);
    asio::async_write(stream, asio::buffer(raw), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing = false;
      self->raw.clear();
      if (ec) return self->close();
      self->stream.expires_never();
      self->pushEvents();
    });
  }

  // Says that nothing more will be sent, then drops what the client still
  // sends until it closes or the linger time passes.
  void lingerThenClose() {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(lingerTime);
    drain();
  }

  void drain() {
    stream.async_read_some(asio::buffer(discard), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  void close() {
    if (closed) return;
    closed = true;
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.close();
  }
};

}  // namespace

void httpServer::impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      int fd = socket.native_handle();
      // Children are spawned so that they close every inherited descriptor;
      // close-on-exec as well, in case anything ever execs without that.
      fcntl(fd, F_SETFD, FD_CLOEXEC);
      // Headers and body go out in one write, but an event stream sends
      // small writes that must not wait for the client's delayed ACK.
      int yes = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      bool admitted = opts.admit ? opts.admit(fd) : true;
      std::make_shared<connection>(*this, std::move(socket), admitted)->start();
      return accept();
    }
    // Out of descriptors or memory: the pending connection stays in the
    // backlog; try again a little later rather than spin.
    acceptRetry.expires_after(std::chrono::milliseconds(100));
    acceptRetry.async_wait([this](beast::error_code waitError) {
      if (!waitError) accept();
    });
  });
}

void httpServer::impl::pushStreams() {
  pushQueued = false;
  for (auto it = streams.begin(); it != streams.end();) {
    if (std::shared_ptr<connection> c = it->lock()) {
      c->pushEvents();
      ++it;
    } else {
      it = streams.erase(it);
    }
  }
}

httpServer::httpServer(options opts) : self(std::make_unique<impl>(std::move(opts))) {}

httpServer::~httpServer() {
  self->workers.join();
}

bool httpServer::listenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Only SO_REUSEADDR: with SO_REUSEPORT a second installer could share a
  // port that is already in use instead of moving on to the next one.
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return false;
  }
  beast::error_code ec;
  self->acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return false;
  }
  return true;
}

std::string httpServer::run() {
  if (!self->acceptor.is_open()) return "nessuna porta in ascolto";
  self->accept();
  self->io.run();
  return "il server ha smesso di accettare connessioni";
}

void httpServer::stop() { self->io.stop(); }

void httpServer::notifyStreams() {
  if (self->pushQueued.exchange(true)) return;
  asio::post(self->io, [s = self.get()] { s->pushStreams(); });
}
