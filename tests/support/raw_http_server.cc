/*
 * Accepts loopback connections on one task and serves each on a task of its own: read the request,
 * record its bytes, run the test's script, close the socket. The script answers through Send and
 * Reply, or plays a slow peer with Hold and ReadThrottled. Waits for sockets are cut into 20 ms
 * polls so that the loops notice stop_, which the destructor sets before it joins the tasks. The
 * mutex guards only the recorded requests; scripts run without it and may overlap.
 */
#include "support/raw_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.h"

namespace pellora::testsupport {

namespace {

// A child process that inherited a connection would hold it open after the server's close, and the
// peer would not see the end of the stream.
void CloseOnExec(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The Content-Length of a complete head, 0 when there is none.
size_t ContentLength(std::string_view head) {
  RawRequest r = ParseRawRequest(head);
  std::string v = r.Header("Content-Length");
  // A value that does not start with a number counts as 0, so no body is awaited.
  return v.empty() ? 0 : size_t(std::strtoull(v.c_str(), nullptr, 10));
}

const char* StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Other codes still make a well-formed status line, such as "302 Status".
    default: return "Status";
  }
}

}  // namespace

std::string RawRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ToLower(k) == ToLower(name)) return v;
  }
  return "";
}

// Lenient, because a peer may hang up early: without a blank line all of the input is head and the
// body stays empty.
RawRequest ParseRawRequest(std::string_view raw) {
  RawRequest r;
  size_t end = raw.find("\r\n\r\n");
  std::string_view head = raw.substr(0, end);
  if (end != std::string_view::npos) r.body = std::string(raw.substr(end + 4));
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
  // With no second space the target runs to the end of the line.
  size_t sp2 = line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
  if (sp1 != std::string_view::npos) {
    r.method = std::string(line.substr(0, sp1));
    r.target = std::string(line.substr(sp1 + 1, sp2 == std::string_view::npos ? sp2 : sp2 - sp1 - 1));
  }
  // eol is the break before the next header line. The blank line was cut off with the body, so the
  // last header has no break after it and ends the loop.
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view h = head.substr(start, eol == std::string_view::npos ? eol : eol - start);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(h.substr(0, colon)), std::string(TrimSpace(h.substr(colon + 1))));
  }
  return r;
}

RawHTTPServer::RawHTTPServer(Script script, Reads reads) : script_(std::move(script)), reads_(reads) {
  lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  CloseOnExec(lfd_);
  int one = 1;
  ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the kernel picks a free one, which getsockname reads back below.
  EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(lfd_, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last: the socket already listens and port_ is set, so a client may connect as soon as
  // the constructor returns.
  tasks_.Go("raw-accept", [this] { AcceptLoop(); });
}

// The listening socket is closed only after the join, as the accept loop polls it until then. A
// script that does not return blocks this, so long-running ones should check Stopping().
RawHTTPServer::~RawHTTPServer() {
  stop_.store(true);
  tasks_.Wait();
  ::close(lfd_);
}

std::string RawHTTPServer::URL() const { return "http://" + Host(); }
std::string RawHTTPServer::Host() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> RawHTTPServer::Requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

std::vector<RawRequest> RawHTTPServer::ParsedRequests() const {
  std::vector<RawRequest> out;
  for (const auto& r : Requests()) out.push_back(ParseRawRequest(r));
  return out;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL keeps a peer that hung up from
// killing the test process with SIGPIPE; on an error the rest is dropped without a report.
void RawHTTPServer::Send(int fd, std::string_view s) {
#ifdef MSG_NOSIGNAL
  constexpr int kFlags = MSG_NOSIGNAL;
#else
  constexpr int kFlags = 0;
#endif
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), kFlags);
    if (n <= 0) return;
    s.remove_prefix(size_t(n));
  }
}

// Extra headers are added after the fixed ones and do not replace them: passing Content-Length
// sends it twice.
void RawHTTPServer::Reply(int fd, int status, std::string_view body,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n", status,
                                StatusText(status), body.size());
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  out += body;
  Send(fd, out);
}

void RawHTTPServer::Hold(Duration d) const {
  auto end = SteadyNow() + d;
  while (!stop_.load() && SteadyNow() < end) std::this_thread::sleep_for(5ms);
}

// At 1000 bytes per second, once 500 bytes are in, the next read waits until 0.5 s after the
// start. One read can take up to 64 KiB, so data comes in bursts with pauses that even out the
// rate.
std::string RawHTTPServer::ReadThrottled(int fd, size_t n, size_t bytes_per_second) const {
  std::string got;
  char buf[64 << 10];
  const SteadyTime start = SteadyNow();
  while (got.size() < n && !stop_.load()) {
    if (bytes_per_second > 0) {
      // Paced by the total so far, so jitter in one pause does not slow the whole.
      auto due = start + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(
                             static_cast<double>(got.size()) / static_cast<double>(bytes_per_second)));
      if (auto now = SteadyNow(); due > now) std::this_thread::sleep_for(due - now);
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    // Capped at what is still wanted, so bytes beyond n stay on the socket for a later read.
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
    if (r <= 0) break;
    got.append(buf, size_t(r));
  }
  return got;
}

void RawHTTPServer::AcceptLoop() {
  while (!stop_.load()) {
    pollfd p{lfd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept(lfd_, nullptr, nullptr);
    if (fd < 0) continue;
    CloseOnExec(fd);
    // Numbered here from 0, in accept order, whatever order the connection tasks then run in.
    int index = count_.fetch_add(1);
    tasks_.Go("raw-conn", [this, fd, index] { serve(fd, index); });
  }
}

void RawHTTPServer::serve(int fd, int index) {
  std::string req;
  char buf[4096];
  size_t want = std::string::npos;  // total bytes once the head is complete
  while (req.size() < want && !stop_.load()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    // Head only: a byte at a time, so that not one byte of the body is taken from the script.
    ssize_t n = ::recv(fd, buf, reads_ == Reads::kHeadOnly ? 1 : sizeof buf, 0);
    if (n <= 0) break;
    req.append(buf, size_t(n));
    if (want == std::string::npos) {
      size_t end = req.find("\r\n\r\n");
      if (end != std::string::npos) {
        // A 60-byte head announcing 5 body bytes makes want 65. For kHeadOnly want equals what has
        // been read, so the loop ends at once.
        want = end + 4;
        if (reads_ == Reads::kWholeRequest) want += ContentLength(std::string_view(req).substr(0, end + 4));
      }
    }
  }
  {
    // Recorded before the script runs, so a client that has its answer finds its request in
    // Requests(). A request cut short by the peer is recorded too, and its script still runs.
    std::lock_guard l(mu_);
    requests_.push_back(req);
  }
  script_(*this, fd, index);
  ::close(fd);
}

}  // namespace pellora::testsupport
