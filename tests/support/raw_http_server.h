#pragma once
// A loopback HTTP server that speaks raw bytes: tests control every byte of an answer (malformed
// streams, odd statuses) and see every byte of a request. It depends on nothing but sockets, so
// it stays put whatever engine the product's own server uses.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/task_group.h"

namespace pellora::testsupport {

// One request as it came in.
struct RawRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), "" when absent.
  std::string Header(std::string_view name) const;
};

// Splits "METHOD TARGET HTTP/1.1\r\nName: value\r\n...\r\n\r\nbody".
RawRequest ParseRawRequest(std::string_view raw);

class RawHTTPServer {
 public:
  // Runs on its own thread for each connection, once the request head (and a body announced by
  // Content-Length) has been read; the connection is closed when it returns.
  using Script = std::function<void(RawHTTPServer& s, int fd, int index)>;

  // What the server reads before it runs the script.
  enum class Reads {
    kWholeRequest,  // the head and a body announced by Content-Length
    kHeadOnly,      // the head; the body is left on the socket for the script (a slow or stuck peer)
  };

  explicit RawHTTPServer(Script script, Reads reads = Reads::kWholeRequest);
  ~RawHTTPServer();
  RawHTTPServer(const RawHTTPServer&) = delete;
  RawHTTPServer& operator=(const RawHTTPServer&) = delete;

  std::string URL() const;   // "http://127.0.0.1:PORT"
  std::string Host() const;  // "127.0.0.1:PORT"
  bool Stopping() const { return stop_.load(); }
  int Connections() const { return count_.load(); }
  // Every request's bytes, in arrival order.
  std::vector<std::string> Requests() const;
  std::vector<RawRequest> ParsedRequests() const;

  static void Send(int fd, std::string_view s);
  // A whole answer with Content-Length and "Connection: close".
  static void Reply(int fd, int status, std::string_view body,
                    const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Holds the connection open for d or until the server stops.
  void Hold(Duration d) const;
  // Reads up to n bytes at about bytes_per_second (0: as fast as they come), stopping early when
  // the peer closes or the server stops; returns what came.
  std::string ReadThrottled(int fd, size_t n, size_t bytes_per_second = 0) const;

 private:
  void AcceptLoop();
  void serve(int fd, int index);

  Script script_;
  Reads reads_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  TaskGroup tasks_;  // last: joined before the members above go
};

}  // namespace pellora::testsupport
