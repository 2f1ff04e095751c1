#pragma once
// A loopback TCP client for tests that must send what an HTTP client library would not
// (half a head, a chunked flood, a hang-up mid-stream).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/http_headers.h"
#include "base/text.h"

namespace pellora::testsupport {

// A plain TCP client for what an HTTP client library would not do (stall, hang up early).
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // A guard so that a broken server fails the test instead of hanging it.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { Close(); }
  bool Connected() const { return connected_; }
  bool TrySend(std::string_view s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  void Send(std::string_view s) {
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  // Reads until `marker` has arrived; false on end of stream, error or the guard.
  bool ReadUntil(std::string_view marker) {
    char buf[4096];
    while (got_.find(marker) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Reads to the end: true when the server closed the connection (not the guard firing).
  bool ReadToEnd() {
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      got_.append(buf, static_cast<size_t>(n));
    }
  }
  // ReadUntil for a slow client: at most `step` bytes per read, `pause` after each. on_read sees
  // what has arrived so far after every read.
  bool ReadUntilSlowly(std::string_view marker, size_t step, Duration pause,
                       const std::function<void(const std::string&)>& on_read = nullptr) {
    std::string buf(step, '\0');
    while (got_.find(marker) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) return false;
      got_.append(buf.data(), static_cast<size_t>(n));
      if (on_read) on_read(got_);
      std::this_thread::sleep_for(pause);
    }
    return true;
  }
  const std::string& Got() const { return got_; }
  int Fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string got_;
};

// The header fields of one raw response: the lines between its status line and the blank line.
inline HttpHeaders RawHeaders(std::string_view response) {
  HttpHeaders h;
  response = response.substr(0, response.find("\r\n\r\n"));
  for (size_t at = response.find("\r\n"); at != std::string_view::npos;) {
    const size_t next = response.find("\r\n", at + 2);
    const std::string_view line =
        response.substr(at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      h.Add(std::string(line.substr(0, colon)), std::string(TrimSpace(line.substr(colon + 1))));
    }
    at = next;
  }
  return h;
}

// The body of a raw chunked response (from its status line on). `complete` tells whether the
// last chunk arrived, i.e. the response ended properly rather than being cut.
inline std::string Dechunk(std::string_view response, bool* complete = nullptr) {
  std::string body;
  if (complete != nullptr) *complete = false;
  size_t at = response.find("\r\n\r\n");
  if (at == std::string_view::npos) return body;
  at += 4;
  while (true) {
    const size_t eol = response.find("\r\n", at);
    if (eol == std::string_view::npos) return body;
    size_t size = 0;
    const std::string_view hex = response.substr(at, eol - at);
    auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), size, 16);
    if (ec != std::errc() || p == hex.data()) return body;
    if (size == 0) {
      if (complete != nullptr) *complete = true;
      return body;
    }
    if (eol + 2 + size > response.size()) {
      body.append(response.substr(eol + 2));
      return body;
    }
    body.append(response.substr(eol + 2, size));
    at = eol + 2 + size + 2;
  }
}

}  // namespace pellora::testsupport
