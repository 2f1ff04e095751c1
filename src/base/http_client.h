#pragma once
// A thin HTTP client over libcurl: time limits, streaming bodies, cancellation by Context.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_headers.h"

namespace pellora {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent when non-empty, or always for POST/PUT/PATCH (as an empty body)
  // Streams the request body instead of `body` (e.g. a file upload). Returns bytes written into
  // buf, 0 at the end, or -1 to abort. `body_size` is sent as Content-Length.
  std::function<int64_t(char* buf, size_t len)> body_reader;
  int64_t body_size = -1;
  std::optional<Duration> timeout;  // this request's whole-exchange limit, on top of the client's
  // When set, the response body is streamed here instead of collected; return false to stop
  // (the request then ends with an error "response body aborted").
  std::function<bool(std::string_view chunk)> on_body;
  // Called once the status and headers are in, before any body chunk.
  std::function<void(int status, const HttpHeaders&)> on_headers;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;  // empty when streamed
};

struct HttpClientOptions {
  std::optional<Duration> timeout;  // whole-exchange limit for every request
  // Limit until the response headers are in, counted from the start (or from the end of a
  // streamed request body); the body that follows has no limit of its own.
  std::optional<Duration> response_header_timeout;
  std::optional<Duration> connect_timeout;
  // Fails a request that moves no byte, out (request body) or in (headers, body), for this long;
  // a slow transfer that keeps moving runs as long as it takes. For uploads of any size.
  std::optional<Duration> stall_timeout;
  size_t max_response_header_bytes = 1 << 20;
  size_t max_body_bytes = 64 << 20;  // collected bodies beyond this fail the request
  bool follow_redirects = false;
  std::string user_agent;  // empty: none sent
};

// Safe for concurrent use; each request runs on the calling thread. A transport failure,
// timeout or cancellation is an Error (IsCanceled / IsDeadlineExceeded for context ends,
// IsHttpTimeout for the client's own limits, whose text says "timeout"). Any HTTP status is a
// response. Texts start with the method and the URL without its query
// (`Get "http://127.0.0.1:1/x": dial tcp 127.0.0.1:1: connect: connection refused`).
// No Accept, Expect or default Content-Type header is added; the response headers are those
// of the final response only.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions o = {});
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) const;
  const HttpClientOptions& Options() const { return o_; }

 private:
  HttpClientOptions o_;
};

// Process-wide libcurl set-up; called by HttpClient itself, safe to call again.
void HttpGlobalInit();

// Detail of an error from the client's own time limits (the whole-exchange timeout, the
// response-header limit or the stall limit). It is not a context end: IsDeadlineExceeded stays false.
struct HttpTimeoutError {
  Duration limit{};
  bool awaiting_headers = false;
  bool stalled = false;  // the stall limit: no progress for `limit`
};
inline bool IsHttpTimeout(const Error& e) { return e.Is<HttpTimeoutError>(); }

}  // namespace pellora
