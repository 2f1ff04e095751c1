#pragma once
// An event-driven HTTP/1.1 server: one I/O thread serves every connection; handlers that may
// block run on a small worker pool while their connection waits suspended; event streams are
// pushed to from any thread and hold no thread. Bind first, per-route body caps, a connection
// cap, graceful shutdown with a deadline.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_headers.h"

namespace pellora {

// One finished request, for the access log.
struct AccessRecord {
  std::string method;
  std::string path;
  std::string remote;  // "ip:port"
  int status = 0;
  int64_t bytes = 0;  // response body bytes sent (streamed bytes for event streams)
  Duration duration{};
};

struct HttpServerOptions {
  std::string host = "127.0.0.1";  // "" listens on every interface
  int port = 0;                    // 0: any free port
  // A request head must be complete this long after accept (on a kept-alive connection: after
  // the previous answer), however its bytes trickle in; else the connection is closed. A body
  // or an answer that moves no byte for this long (whole seconds) also ends the connection.
  Duration read_header_timeout = 5s;
  // Open connections. The cap in force is the lower of this and ConnectionCapForFileLimit of
  // the descriptor limit. At the cap a new connection takes the place of the oldest one still
  // waiting for a request head; when every connection is busy it is closed at once.
  size_t max_connections = 2000;
  // The descriptor limit the cap is derived from; 0: the process's soft limit when Start runs.
  uint64_t open_file_limit = 0;
  // Memory per connection for the request line and headers (and read/write buffers).
  size_t max_header_bytes = 32 << 10;
  // Body cap of routes that set none; larger bodies get 413.
  size_t max_request_body_bytes = 64 << 10;
  // Threads for handlers that may block; grown on demand up to this many.
  size_t worker_threads = 8;
  // Threads for loop-style event streams (StartEventStream); push streams need none. A loop
  // stream that finds none free is answered 503 "too many open streams" at once.
  size_t stream_threads = 64;
  // Bytes an event stream may hold for a client that does not read; past it the stream ends.
  size_t max_stream_buffer = 1 << 20;
  // A writer that waits for room (WriteWait) while the client takes nothing for this long ends
  // the stream, so a client that never reads is dropped instead of holding the writer.
  Duration stream_stall_limit = 30s;
  // Added to every response the server sends, its own refusals (404, 405, 413, 500, 503)
  // included; a header the handler set itself keeps the handler's value.
  HttpHeaders default_headers;
  // Called once per finished request, on the I/O thread: keep it quick.
  std::function<void(const AccessRecord&)> access_log;
};

struct ServerRequest {
  std::string method;
  std::string target;                                       // as sent: escapes and query included
  std::string path;                                         // decoded
  std::string query;                                        // raw, without "?"
  std::vector<std::pair<std::string, std::string>> params;  // decoded query pairs, in order
  HttpHeaders headers;
  std::string body;
  std::string remote_addr;
  int remote_port = 0;
  // Ends when the server shuts down, or when the client hangs up while a pooled handler runs.
  Context ctx = Context::Background();

  std::string Header(std::string_view name) const { return headers.Get(name); }
  bool HasHeader(std::string_view name) const { return headers.Has(name); }
  // The first value of query parameter `name`, "" when absent.
  std::string Param(std::string_view name) const;
  bool HasParam(std::string_view name) const;
};

// "event: <name>\n" (left out when name is empty), one "data: " line per line of data,
// "id: <id>\n" (left out when id is empty), then the blank line that ends the event.
std::string EventText(std::string_view name, std::string_view data, std::string_view id = {});
// ": <text>\n\n"
std::string CommentText(std::string_view text);

// Writes one event-stream message at a time; each write is sent at once.
class EventStreamWriter {
 public:
  virtual ~EventStreamWriter() = default;
  // Queues raw bytes for the client; false when the client is gone or the server is stopping.
  // Past the stream's buffer cap the stream ends: a client that does not read is dropped.
  virtual bool Write(std::string_view data) = 0;
  // Queues raw bytes once they fit under the buffer cap, waiting meanwhile for the client to
  // take what is queued (a piece larger than the cap goes out alone on an empty queue). False
  // when ctx ends, the stream ends, or the client took nothing for the server's stall limit
  // (which ends the stream). The default, for writers without a queue of their own, is Write.
  virtual bool WriteWait(const Context& ctx, std::string_view data) {
    (void)ctx;
    return Write(data);
  }
  // "event: <name>\ndata: <data>\n\n" (event line omitted when name is empty; data with line
  // ends becomes one "data: " line per line).
  bool Event(std::string_view name, std::string_view data);
  // ": <text>\n\n"
  bool Comment(std::string_view text);
};

// A push-based event stream: any thread writes; nothing blocks. Its context ends when the
// client hangs up, the server shuts down, the client stops reading (buffer cap) or Close.
class EventStream : public EventStreamWriter {
 public:
  virtual const Context& Ctx() const = 0;
  // Ends the response after what was written.
  virtual void Close() = 0;
};

// Loop-style stream: fn writes until it returns (or ctx ends); it runs on a stream thread.
using StreamHandler = std::function<void(const ServerRequest&, EventStreamWriter&, const Context& ctx)>;
// Push-style stream: fn gets the stream once the headers are queued and keeps it as long as
// it wants to write.
using StreamOpenHandler = std::function<void(const ServerRequest&, std::shared_ptr<EventStream>)>;

struct ServerResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
  // false: the server's default headers are left off this answer.
  bool default_headers = true;

  void SetHeader(std::string name, std::string value) { headers.Set(std::move(name), std::move(value)); }
  void SetContent(std::string b, std::string type) {
    body = std::move(b);
    content_type = std::move(type);
  }
  // Answers with an event stream ("Content-Type: text/event-stream"; "Cache-Control: no-cache"
  // unless the handler or the server's default headers give one; other headers set on the
  // response stay) once the handler returns.
  void StartEventStream(StreamHandler fn);
  void OpenEventStream(StreamOpenHandler fn);

  // Set by the two calls above.
  StreamHandler loop_stream;
  StreamOpenHandler push_stream;
};

using Handler = std::function<void(const ServerRequest&, ServerResponse&)>;

// Decides on a request from its head alone: true lets it go on to its body and handler (with
// `res` as set here); false answers `res` at once.
using AdmissionCheck = std::function<bool(const ServerRequest&, ServerResponse&)>;

struct RouteOptions {
  size_t max_body_bytes = 0;  // 0: the server's max_request_body_bytes
  // Runs on the I/O thread: only for handlers that never block and take microseconds.
  bool inline_handler = false;
  // Runs on the I/O thread as soon as the head is complete, before any body byte is accepted:
  // quick checks of method, path and headers only (req.body is empty). A refused request's
  // body is never read; the connection closes after the answer when one was coming.
  AdmissionCheck admit;
};

// The connections one server may hold under a descriptor limit: a share of what is left after
// a reserve for the process's own work (clients, child processes, files, its other servers).
// No limit (0 or unbounded): no cap from it.
size_t ConnectionCapForFileLimit(uint64_t open_file_limit);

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

  // Register routes before Start. `method` "" takes every method (a GET route takes HEAD too);
  // `path` ending in "/*" takes that prefix ("/*" alone: everything). The exact path wins over
  // prefixes, the longest prefix over shorter ones. No match: 404; path matched but not the
  // method: 405. An exception that escapes a handler answers 500 "internal server error".
  void Handle(std::string method, std::string path, Handler fn, RouteOptions ro = {});
  // GET `path` answered by a loop-style event stream.
  void EventStream(std::string path, StreamHandler fn);

  // Binds now so a port conflict is known before anything is served:
  // "listen tcp 127.0.0.1:5555: bind: address already in use".
  Status Listen();
  int Port() const;
  std::string Addr() const;  // "127.0.0.1:port" (":port" for every interface)
  // Serves on the engine's I/O thread. Listen first. Fails when the engine cannot start.
  Status Start();
  // Stops accepting, ends event streams, waits for in-flight requests and event-stream handlers
  // (also those whose client has left) up to `deadline`, then closes every connection. Error
  // "server shutdown: deadline exceeded" when handlers are still running then; their connections
  // close once they return (the destructor waits for them).
  Status Shutdown(Duration deadline);
  // Ends when Shutdown begins.
  const Context& ServerContext() const;
  // The connection cap in force (known after Start) and the connections open now.
  size_t ConnectionCap() const;
  size_t OpenConnections() const;

 private:
  std::unique_ptr<detail::HttpServerCore> core_;
};

}  // namespace pellora
