/*
 * Forwards loopback TCP connections to a target port, with one accept thread and one pump thread
 * for each connection. Start and Up both go through Listen, which binds the port and starts the
 * accept thread. Down sets down_, which the threads check between polls of at most 50 ms, and
 * joins the accept thread before the pumps. That order matters, because the accept thread fills
 * pumps_ only as it ends.
 */
#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pellora::testsupport {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// Copies what is readable on `from` to `to`; false at the end of the stream or on an error.
bool Forward(int from, int to) {
  char buf[65536];
  ssize_t n = ::read(from, buf, sizeof buf);
  if (n <= 0) return false;
  for (ssize_t off = 0; off < n;) {
    ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += w;
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<TcpProxy>> TcpProxy::Start(int target_port) {
  // Port 0 lets Listen take a free port, which it stores in port_ so that Up() binds the same one
  // again.
  std::unique_ptr<TcpProxy> p(new TcpProxy(target_port, 0));
  if (auto st = p->Listen(); !st) return Fail(st.error());
  return p;
}

TcpProxy::~TcpProxy() { Down(); }

Status TcpProxy::Listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("socket: {}", std::strerror(errno)));
  // Lets Up() bind the port again while old connections linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(port_);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Saved first, as close may overwrite errno.
    int e = errno;
    ::close(fd);
    return Fail(Errorf("listen on 127.0.0.1:{}: {}", port_, std::strerror(e)));
  }
  port_ = ntohs(a.sin_port);
  // Cleared before the thread starts, since AcceptLoop ends as soon as it sees down_ set.
  down_ = false;
  acceptor_ = std::thread([this, fd] { AcceptLoop(fd); });
  return {};
}

Status TcpProxy::Up() {
  std::lock_guard l(mu_);
  // Listening twice would assign to a joinable acceptor_, which terminates the process.
  if (!down_) return {};
  return Listen();
}

void TcpProxy::Down() {
  std::lock_guard l(mu_);
  down_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : pumps_) t.join();
  pumps_.clear();
}

void TcpProxy::AcceptLoop(int listen_fd) {
  std::vector<std::thread> started;
  while (!down_) {
    pollfd p{listen_fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    started.emplace_back([this, c] { Pump(c); });
  }
  ::close(listen_fd);
  // Down() joins them once this thread has ended.
  for (auto& t : started) pumps_.push_back(std::move(t));
}

void TcpProxy::Pump(int client) {
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(target_port_);
  if (server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    while (!down_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      int n = ::poll(p, 2, 50);
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) continue;
      // A hang-up or error also leads to a read, so bytes still queued are passed on before the
      // end shows. Once either side ends, both sockets are closed.
      if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !Forward(client, server)) break;
      if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) && !Forward(server, client)) break;
    }
  }
  if (server >= 0) ::close(server);
  ::close(client);
}

}  // namespace pellora::testsupport
