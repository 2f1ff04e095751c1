#pragma once
// A thin HTTP server over cpp-httplib: bind first, header-read limit, event streams,
// graceful shutdown with a deadline.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace pellora {

struct HttpServerOptions {
  std::string host = "127.0.0.1";    // "" listens on every interface
  int port = 0;                      // 0: any free port
  Duration read_header_timeout = 5s; // the whole request line and headers, from their first byte
  Duration write_timeout = 10s;      // per write: a client that takes nothing for this long is dropped
  size_t thread_pool_size = 16;      // each open event stream holds one thread
  // Limits that keep one peer from holding memory or a thread for ever.
  size_t max_header_bytes = 1 << 20;          // request line and headers
  size_t max_request_body_bytes = 64 << 20;   // larger bodies get 413
  Duration body_read_timeout = 60s;           // per read of a request body
  Duration idle_timeout = 30s;                // keep-alive connection waiting for its next request
};

// Writes one event-stream message at a time and flushes it to the client at once.
class EventStreamWriter {
 public:
  virtual ~EventStreamWriter() = default;
  // Writes raw bytes and flushes; false when the client is gone or the server is stopping.
  virtual bool Write(std::string_view data) = 0;
  // "event: <name>\ndata: <data>\n\n" (event line omitted when name is empty; data with line
  // ends becomes one "data: " line per line).
  bool Event(std::string_view name, std::string_view data);
  // ": <text>\n\n"
  bool Comment(std::string_view text);
};

namespace detail {
class HttpServerCore;
}

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions o = {});
  // Shuts down (a short grace for open requests) and joins; a handler that never returns
  // keeps the destructor waiting for it.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Register routes before Start. Handlers run on the pool threads. An exception that escapes
  // a handler answers 500 "internal server error".
  httplib::Server& Routes();

  // An event stream on GET `pattern`: sets the event-stream headers and calls fn, which writes
  // until it returns. `ctx` ends when the client disconnects or the server shuts down, so fn
  // notices both within a fraction of a second.
  using StreamHandler =
      std::function<void(const httplib::Request&, EventStreamWriter&, const Context& ctx)>;
  void EventStream(const std::string& pattern, StreamHandler fn);
  // The same from inside any route, after its own checks passed: sets "Content-Type:
  // text/event-stream", "Cache-Control: no-cache" and "Connection: keep-alive" (replacing
  // earlier values; other headers set on res before or after stay) and streams with fn once
  // the handler returns.
  void StartEventStream(const httplib::Request& req, httplib::Response& res, StreamHandler fn);

  // Binds now so a port conflict is known before anything is served:
  // "listen tcp 127.0.0.1:5555: bind: address already in use".
  Status Listen();
  int Port() const;
  std::string Addr() const;  // "127.0.0.1:port" (":port" for every interface)
  // Serves on a background thread (owned, joined by Shutdown/destructor). Listen first.
  void Start();
  // Stops accepting, closes idle connections, ends event streams, waits for in-flight
  // requests up to `deadline`. Error "server shutdown: deadline exceeded" when requests are
  // still running then; their connections are cut and the thread is joined by the destructor.
  Status Shutdown(Duration deadline);
  // Ends when Shutdown begins.
  const Context& ServerContext() const;

 private:
  std::unique_ptr<detail::HttpServerCore> core_;
};

}  // namespace pellora
