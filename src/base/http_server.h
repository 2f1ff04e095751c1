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
  std::string host = "127.0.0.1";
  int port = 0;                      // 0: any free port
  Duration read_header_timeout = 5s;
  Duration write_timeout = 10s;
  size_t thread_pool_size = 16;      // each open event stream holds one thread
};

// Writes one event-stream message at a time and flushes it to the client at once.
class EventStreamWriter {
 public:
  virtual ~EventStreamWriter() = default;
  // Writes raw bytes and flushes; false when the client is gone or the server is stopping.
  virtual bool Write(std::string_view data) = 0;
  // "event: <name>\ndata: <data>\n\n" (event line omitted when name is empty).
  bool Event(std::string_view name, std::string_view data);
  // ": <text>\n\n"
  bool Comment(std::string_view text);
};

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions o = {});
  ~HttpServer();  // stops and joins

  // Register routes before Start. Handlers run on the pool threads.
  httplib::Server& Routes() { return srv_; }

  // An event stream on GET `pattern`: sets the event-stream headers and calls fn, which writes
  // until it returns. `ctx` ends when the client disconnects or the server shuts down, so fn
  // notices both within a fraction of a second.
  using StreamHandler =
      std::function<void(const httplib::Request&, EventStreamWriter&, const Context& ctx)>;
  void EventStream(const std::string& pattern, StreamHandler fn);

  // Binds now so a port conflict is known before anything is served:
  // "listen tcp 127.0.0.1:5555: bind: address already in use".
  Status Listen();
  int Port() const { return port_; }
  std::string Addr() const;  // "127.0.0.1:port"
  // Serves on a background thread (owned, joined by Shutdown/destructor). Listen first.
  void Start();
  // Stops accepting, ends event streams, waits for in-flight handlers up to `deadline`.
  // Error "server shutdown: deadline exceeded" when handlers are still running then.
  Status Shutdown(Duration deadline);
  // Ends when Shutdown begins.
  const Context& ServerContext() const { return ctx_; }

 private:
  HttpServerOptions o_;
  httplib::Server srv_;
  int port_ = 0;
  bool bound_ = false;
  std::thread thread_;
  Context ctx_;
  CancelFunc cancel_;
  std::atomic<int> in_flight_{0};
};

}  // namespace pellora
