#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// One request as read from a connection.
struct httpRequest {
  std::string method;  ///< as sent, e.g. "GET"
  std::string path;    ///< the target up to any '?'
  std::string query;   ///< the target after the '?'
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// Whether the whole body arrived. Only a route with a bodySink can see
  /// false: its client went away or stopped sending for the idle time in the
  /// middle of the body, the body grew past the route's limit, or the sink
  /// refused a piece. Its handler runs all the same, so that it can undo
  /// what the pieces did; an answer to a client that went away is dropped.
  bool bodyComplete = true;
  /// The identity that options::admit gave the request's connection.
  uint32_t peer = 0;

  /// The value of the first header called `name` (in any case), or null.
  const std::string* header(std::string_view name) const;
  /// The query parameter `name`, percent-decoded; empty when absent.
  std::string param(std::string_view name) const;
};

/// `text` with its %XX escapes decoded, and "+" as a space (a query's
/// parameter, a header a page encoded with encodeURIComponent).
std::string percentDecoded(std::string_view text);

/// The parameter `name` of an encoded list "a=1&b=2" (a query, or a form's
/// body as a browser posts it), percent-decoded; empty when absent.
std::string encodedParam(std::string_view encoded, std::string_view name);

struct httpResponse;

/// An answer that waits for something to end (a child process) without a
/// thread waiting for it: the server watches `watch` on the connection's
/// loop thread and, once it turns readable, calls `finish(false)` there for
/// the answer, which must then be quick to make. If `limit` (when not zero)
/// passes first, `finish(true)` is called instead and must answer all the
/// same, stopping what it waited for. With no descriptor to watch (-1), or
/// one the system will not watch, `finish(false)` runs on a worker, where it
/// may wait, and keeps any limit itself. The server watches a copy of
/// `watch`: the original stays with whatever `finish` holds.
struct laterAnswer {
  int watch = -1;
  std::chrono::milliseconds limit{0};
  std::function<httpResponse(bool late)> finish;
};

/// An answer to one request.
struct httpResponse {
  int status = 200;
  std::string contentType;  ///< no Content-Type header when empty
  std::string body;
  /// Bytes that live as long as the process (the embedded page): when set,
  /// they are sent in place of `body`, without a copy.
  std::string_view fixedBody;
  std::vector<std::pair<std::string, std::string>> headers;  ///< beside those every answer carries
  /// When set, the answer is an event stream (text/event-stream) that stays
  /// open: after the head the server sends whatever this returns, and asks
  /// again whenever it is told that something changed and after each write,
  /// until the client goes away. An empty string means nothing new. Called
  /// on one of the server's loop threads, so it must be quick.
  std::function<std::string()> nextEvents;
  /// When set, this answer says only that the real one comes later; the
  /// rest of it is not used.
  std::shared_ptr<laterAnswer> later;
  /// When set, called once the answer is written out, or once writing it
  /// failed (its client went away), on the connection's loop thread.
  std::function<void()> afterSent;
};

/// Where a route's handler runs: on the loop thread that serves the connection
/// (only for answers made from memory at once, or for starting a child whose
/// end the loop then watches: httpResponse::later), on the worker pool (for
/// anything that may wait: files, a quick local child), or on the pool of
/// its own for handlers that ask Docker, whose waits (each within its
/// limit) then never hold up a route that asks Docker nothing.
enum class handlerThread { connections, workers, docker };

/// A route chosen for a request: where its handler runs, and the handler.
struct routing {
  handlerThread where = handlerThread::connections;
  std::function<httpResponse(const httpRequest&)> handle;
  /// For a body too big to keep in memory (a backup file being uploaded):
  /// when set, the body is not collected into httpRequest::body; each piece
  /// is handed to this as it arrives, on the server's thread (so it may only
  /// do quick work, such as a write to a local file), and the handler runs
  /// once the body has ended or the sink refused a piece. Returning false
  /// stops reading: the handler still runs and the connection is closed after
  /// its answer.
  std::function<bool(std::string_view piece)> bodySink = nullptr;
  /// The largest body a route with a bodySink takes (its Content-Length, or
  /// what arrives when chunked); a larger one is answered 413 before any
  /// piece reaches the sink.
  uint64_t maxStreamedBody = 0;
  /// For a refusal: the handler answers as soon as the head is read,
  /// whatever the body's size, none of which is read; a connection whose
  /// request has a body then closes.
  bool refusesBody = false;
};

/// The connection machinery of the local server: HTTP/1.1 over TCP with an
/// event loop (Boost.Beast and Asio) run by a thread per core, keep-alive,
/// limits on every wait, and a small worker pool for handlers that may
/// block (and one for those that ask Docker). A connection is served by one loop thread at a time, so its
/// route, handler, sink and event source are never called at once; those of
/// different connections may be.
///
/// An idle connection costs no CPU: it waits in the kernel until a request
/// arrives or its idle time passes, and is then closed. A request must
/// arrive whole within the idle time, so a client that sends slowly holds
/// only its own connection; a streamed body (routing::bodySink) instead
/// needs only each of its pieces to come within the idle time, however long
/// the whole takes. Memory per connection stays the same whatever the size
/// of a streamed body. Every descriptor is close-on-exec.
class httpServer {
 public:
  struct options {
    /// Headers every answer carries, refusals and event streams included.
    std::vector<std::pair<std::string, std::string>> commonHeaders;
    /// A request with a larger body is answered 413 (a route with a
    /// bodySink has a limit of its own).
    size_t maxBody = 64 * 1024;
    /// How long a connection may wait for (the whole of) its next request.
    std::chrono::milliseconds idleTime = std::chrono::seconds(5);
    /// How long one answer may take to be written.
    std::chrono::milliseconds writeTime = std::chrono::seconds(30);
    /// Threads in the worker pool.
    int workers = 4;
    /// Threads in the pool for handlers that ask Docker.
    int dockerWorkers = 4;
    /// Threads that serve the connections (each connection on one at a
    /// time); 0 means one for each hardware thread, at most 8.
    int loopThreads = 0;
    /// Decides, once per connection as it is accepted and before anything is
    /// read or made for it, whether its peer may be served: the peer's
    /// identity (its user) when it may, else empty; called with the
    /// connected socket. Without it every peer is one and the same.
    std::function<std::optional<uint32_t>(int socket)> admit;
    /// What a connection that was not admitted gets, at once, before it is
    /// closed: its requests are never read.
    httpResponse refusal;
    /// The most connections that one admitted peer, and all of them
    /// together, may hold open at once. A connection beyond either gets
    /// `overCapacity` at once and is closed, so that no one can take all
    /// of the process's descriptors.
    size_t maxConnectionsPerPeer = 400;
    size_t maxConnections = 600;
    httpResponse overCapacity = [] {
      httpResponse busy;
      busy.status = 503;
      return busy;
    }();
    /// Chooses the route for a request, on a loop thread, once its
    /// head is read: the request's body is still empty then.
    std::function<routing(const httpRequest&)> route;
  };

  explicit httpServer(options opts);
  ~httpServer();
  httpServer(const httpServer&) = delete;
  httpServer& operator=(const httpServer&) = delete;

  /// Listens on 127.0.0.1:`port` (SO_REUSEADDR only, never SO_REUSEPORT,
  /// so a port in use by anyone is left alone); false when it cannot.
  bool listenOn(int port);

  /// Before run(): makes one connection from this process to the port it
  /// listens on, and hands the end the server accepts to `look`, the same
  /// socket that options::admit would be given; both ends are closed after.
  /// False when that connection cannot be made.
  bool visitOwnConnection(const std::function<void(int socket)>& look);

  /// Serves on the calling thread and loopThreads - 1 more until stop() is
  /// called; returns why it stopped.
  std::string run();

  /// Makes run() return soon, leaving connections as they are. Any thread
  /// may call it.
  void stop();

  /// Tells the open event streams that something changed. Any thread may
  /// call it, as often as it likes: calls that come while the server has
  /// not yet acted on an earlier one are merged into it.
  void notifyStreams();

  /// How many event streams are open now. Any thread may call it.
  size_t openStreams();

  struct impl;

 private:
  std::unique_ptr<impl> self;
};
