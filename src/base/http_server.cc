#include "base/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/sync.h"
#include "base/task_group.h"

namespace pellora {

namespace {

constexpr size_t kMaxRequestsPerConn = 100;
constexpr Duration kDestructorGrace = 1s;

std::string ErrnoText(int e) {
  char buf[256];
  std::string s = strerror_r(e, buf, sizeof buf);  // GNU form
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

void SignalEventFd(int fd) {
  uint64_t one = 1;
  ssize_t r;
  do {
    r = ::write(fd, &one, sizeof one);
  } while (r < 0 && errno == EINTR);
}

void DrainEventFd(int fd) {
  uint64_t v;
  while (::read(fd, &v, sizeof v) > 0) {
  }
}

int RemainingMillis(std::optional<SteadyTime> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - SteadyNow();
  if (left <= Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

enum class PollResult { kReady, kTimeout, kStop };

// Waits for `events` on fd, giving up at `deadline` or when stop_fd (if any) is signalled.
PollResult WaitFd(int fd, short events, int stop_fd, std::optional<SteadyTime> deadline) {
  while (true) {
    pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    int r = ::poll(p, stop_fd >= 0 ? 2 : 1, RemainingMillis(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      return PollResult::kStop;
    }
    if (stop_fd >= 0 && p[1].revents != 0) return PollResult::kStop;
    if (r > 0 && p[0].revents != 0) return PollResult::kReady;
    if (deadline && SteadyNow() >= *deadline) return PollResult::kTimeout;
  }
}

void AddressText(const sockaddr_storage& ss, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  }
  ip = buf;
  if (ip.starts_with("::ffff:") && ip.find('.') != std::string::npos) ip = ip.substr(7);
}

enum class Phase { kHeader, kBody };

// One accepted connection, seen by the stream of its pool thread.
struct Conn {
  int fd = -1;
  Phase phase = Phase::kHeader;
  SteadyTime header_deadline{};
  size_t header_bytes = 0;
};

thread_local Conn* tl_conn = nullptr;

// Pool threads owned by a TaskGroup, fed through a bounded channel (accepting waits when full).
class PoolQueue final : public httplib::TaskQueue {
 public:
  explicit PoolQueue(size_t n) : jobs_(1024) {
    for (size_t i = 0; i < n; ++i) {
      tg_.Go("http-worker", [this] {
        while (auto job = jobs_.Recv(Context::Background())) (*job)();
      });
    }
  }
  void enqueue(std::function<void()> fn) override { jobs_.Send(Context::Background(), std::move(fn)); }
  void shutdown() override {
    jobs_.Close();
    tg_.Wait();
  }

 private:
  Chan<std::function<void()>> jobs_;
  TaskGroup tg_;
};

class EventSinkWriter final : public EventStreamWriter {
 public:
  EventSinkWriter(httplib::DataSink& sink, const Context& ctx) : sink_(sink), ctx_(ctx) {}
  bool Write(std::string_view data) override {
    if (ctx_.Done() || failed_) return false;
    if (data.empty()) return true;  // an empty chunk would end the response
    if (!sink_.write(data.data(), data.size())) failed_ = true;
    return !failed_;
  }

 private:
  httplib::DataSink& sink_;
  const Context& ctx_;
  bool failed_ = false;
};

}  // namespace

namespace detail {

class HttpServerCore final : public httplib::Server {
 public:
  explicit HttpServerCore(HttpServerOptions opts) : o(std::move(opts)), ctx(Context::Background()) {
    auto [c, cf] = WithCancel(Context::Background());
    ctx = c;
    cancel = cf;
    stop_efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    watch_efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const size_t n = std::max<size_t>(1, o.thread_pool_size);
    new_task_queue = [n] { return new PoolQueue(n); };
    set_read_timeout(o.read_header_timeout);
    set_write_timeout(o.write_timeout);
    set_payload_max_length(o.max_request_body_bytes);
    set_keep_alive_max_count(kMaxRequestsPerConn);
    // Only advertised in "Keep-Alive: timeout=N"; the wait itself is ours.
    set_keep_alive_timeout(std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(o.idle_timeout).count()));
    set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      res.status = 500;
      res.headers.clear();
      res.set_content("internal server error\n", "text/plain; charset=utf-8");
    });
  }

  ~HttpServerCore() override {
    CloseListenFd();
    if (stop_efd >= 0) ::close(stop_efd);
    if (watch_efd >= 0) ::close(watch_efd);
  }

  HttpServerOptions o;
  Context ctx;
  CancelFunc cancel;
  int stop_efd = -1;   // readable once stopping: idle and header-reading connections end
  int watch_efd = -1;  // wakes the stream watcher when its set changes
  int listen_fd = -1;
  int port = 0;
  bool bound = false;
  bool started = false;
  bool joined = false;
  std::atomic<bool> stopping{false};
  std::mutex life_mu;  // Listen/Start/Shutdown/destructor
  TaskGroup threads;   // the accept loop and the stream watcher

  std::mutex mu;
  std::map<int, Conn*> conns;
  Signal conn_gone;

  struct Watch {
    int fd;
    CancelFunc cancel;
  };
  std::mutex wmu;
  std::map<uint64_t, Watch> watches;
  uint64_t next_watch = 1;

  void Adopt(int fd) {
    listen_fd = fd;
    svr_sock_ = fd;
  }

  // Stops the accept loop; the descriptor stays open until the loop is joined, so its
  // number cannot be reused under the loop's feet.
  void StopAccepting() {
    int fd = svr_sock_.exchange(INVALID_SOCKET);
    if (fd != INVALID_SOCKET) ::shutdown(fd, SHUT_RDWR);
  }

  void CloseListenFd() {
    if (listen_fd >= 0) {
      ::close(listen_fd);
      listen_fd = -1;
    }
  }

  void BeginStop() {
    if (stopping.exchange(true)) return;
    cancel();
    SignalEventFd(stop_efd);
    StopAccepting();
  }

  void Join() {
    if (joined) return;
    threads.Wait();
    joined = true;
  }

  // Cuts every open connection, so handlers blocked on their socket fail.
  void CutConnections() {
    std::lock_guard l(mu);
    for (auto& [fd, c] : conns) ::shutdown(fd, SHUT_RDWR);
  }

  size_t OpenConnections() {
    std::lock_guard l(mu);
    return conns.size();
  }

  uint64_t AddWatch(int fd, CancelFunc cf) {
    uint64_t id;
    {
      std::lock_guard l(wmu);
      id = next_watch++;
      watches.emplace(id, Watch{fd, std::move(cf)});
    }
    SignalEventFd(watch_efd);
    return id;
  }

  void RemoveWatch(uint64_t id) {
    {
      std::lock_guard l(wmu);
      watches.erase(id);
    }
    SignalEventFd(watch_efd);
  }

  // Ends a stream's context as soon as its client hangs up.
  void WatchLoop() {
    std::vector<pollfd> pfds;
    std::vector<uint64_t> ids;
    while (!stopping.load()) {
      pfds.assign({{stop_efd, POLLIN, 0}, {watch_efd, POLLIN, 0}});
      ids.assign({0, 0});
      {
        std::lock_guard l(wmu);
        for (const auto& [id, w] : watches) {
          pfds.push_back({w.fd, POLLRDHUP, 0});
          ids.push_back(id);
        }
      }
      int r = ::poll(pfds.data(), pfds.size(), -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (pfds[0].revents != 0) break;
      if (pfds[1].revents != 0) DrainEventFd(watch_efd);
      for (size_t i = 2; i < pfds.size(); ++i) {
        if ((pfds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
        CancelFunc cf;
        {
          std::lock_guard l(wmu);
          auto it = watches.find(ids[i]);
          if (it == watches.end()) continue;
          cf = std::move(it->second.cancel);
          watches.erase(it);
        }
        if (cf) cf();
      }
    }
  }

  bool RunStream(const httplib::Request& req, httplib::DataSink& sink, const HttpServer::StreamHandler& fn) {
    auto [sctx, scancel] = WithCancel(ctx);
    CancelOnExit guard(scancel);
    Conn* c = tl_conn;
    const uint64_t wid = c != nullptr ? AddWatch(c->fd, scancel) : 0;
    EventSinkWriter w(sink, sctx);
    bool ok = true;
    try {
      fn(req, w, sctx);
    } catch (...) {
      ok = false;
    }
    if (wid != 0) RemoveWatch(wid);
    if (!ok) return false;  // the connection closes without the final chunk
    sink.done();
    return true;
  }

 private:
  class ConnStream;
  bool process_and_close_socket(socket_t sock) override;
};

// The socket stream httplib reads requests from and writes responses to, with our limits:
// the header deadline covers the whole request head, shutdown ends idle and header waits.
class HttpServerCore::ConnStream final : public httplib::Stream {
 public:
  ConnStream(HttpServerCore* core, Conn* c) : core_(core), c_(c) {}

  bool is_readable() const override {
    if (off_ < len_) return true;
    return WaitFd(c_->fd, POLLIN, StopFd(), ReadDeadline()) == PollResult::kReady;
  }

  bool is_writable() const override {
    if (WaitFd(c_->fd, POLLOUT, -1, SteadyNow() + core_->o.write_timeout) != PollResult::kReady) return false;
    // A peer that has closed shows as readable with nothing to read.
    pollfd p{c_->fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      char b;
      ssize_t n = ::recv(c_->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0) return false;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    }
    return true;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (off_ < len_) {
      size_t n = std::min(size, len_ - off_);
      std::memcpy(ptr, buf_ + off_, n);
      off_ += n;
      return Account(n);
    }
    if (WaitFd(c_->fd, POLLIN, StopFd(), ReadDeadline()) != PollResult::kReady) return -1;
    if (size >= sizeof buf_) return Account(Recv(ptr, size));
    ssize_t n = Recv(buf_, sizeof buf_);
    if (n <= 0) return n;
    len_ = static_cast<size_t>(n);
    off_ = std::min(size, len_);
    std::memcpy(ptr, buf_, off_);
    return Account(static_cast<ssize_t>(off_));
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (WaitFd(c_->fd, POLLOUT, -1, SteadyNow() + core_->o.write_timeout) != PollResult::kReady) return -1;
    ssize_t n;
    do {
      n = ::send(c_->fd, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(c_->fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) AddressText(ss, ip, port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(c_->fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) AddressText(ss, ip, port);
  }

  socket_t socket() const override { return c_->fd; }

  // Waits for the first byte of the next request; false to close the connection.
  bool WaitRequest(SteadyTime deadline) const {
    if (off_ < len_) return true;
    return WaitFd(c_->fd, POLLIN, core_->stop_efd, deadline) == PollResult::kReady;
  }

 private:
  int StopFd() const { return c_->phase == Phase::kHeader ? core_->stop_efd : -1; }

  std::optional<SteadyTime> ReadDeadline() const {
    if (c_->phase == Phase::kHeader) return c_->header_deadline;
    return SteadyNow() + core_->o.body_read_timeout;
  }

  ssize_t Recv(char* p, size_t n) {
    ssize_t r;
    do {
      r = ::recv(c_->fd, p, n, 0);
    } while (r < 0 && errno == EINTR);
    return r;
  }

  ssize_t Account(ssize_t n) {
    if (n > 0 && c_->phase == Phase::kHeader) {
      c_->header_bytes += static_cast<size_t>(n);
      if (c_->header_bytes > core_->o.max_header_bytes) return -1;
    }
    return n;
  }

  HttpServerCore* core_;
  Conn* c_;
  char buf_[4096];
  size_t off_ = 0;
  size_t len_ = 0;
};

bool HttpServerCore::process_and_close_socket(socket_t sock) {
  ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  int one = 1;
  // Every event must leave at once, not wait for the previous one's acknowledgement.
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  Conn c;
  c.fd = sock;
  {
    std::lock_guard l(mu);
    conns[sock] = &c;
  }
  ConnStream strm(this, &c);
  tl_conn = &c;
  bool ret = false;
  for (size_t i = 0; i < kMaxRequestsPerConn; ++i) {
    if (stopping.load() || svr_sock_ == INVALID_SOCKET) break;
    // A new connection must bring its request head within the header limit from the start;
    // a kept-alive one may idle longer before its next request begins.
    const SteadyTime now = SteadyNow();
    const SteadyTime wait_until = i == 0 ? now + o.read_header_timeout : now + o.idle_timeout;
    c.phase = Phase::kHeader;
    c.header_deadline = wait_until;
    if (!strm.WaitRequest(wait_until)) break;
    if (i > 0) c.header_deadline = SteadyNow() + o.read_header_timeout;
    c.header_bytes = 0;
    bool closed = false;
    try {
      ret = process_request(strm, i + 1 == kMaxRequestsPerConn, closed,
                            [&c](httplib::Request&) { c.phase = Phase::kBody; });
    } catch (...) {
      ret = false;
    }
    // A head that failed (timeout, too large, malformed) ends the connection, whatever httplib answered.
    if (!ret || closed || c.phase == Phase::kHeader) break;
  }
  tl_conn = nullptr;
  {
    std::lock_guard l(mu);
    conns.erase(sock);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  conn_gone.Notify();
  return ret;
}

}  // namespace detail

bool EventStreamWriter::Event(std::string_view name, std::string_view data) {
  std::string msg;
  msg.reserve(name.size() + data.size() + 16);
  if (!name.empty()) {
    std::string n(name);
    std::replace_if(n.begin(), n.end(), [](char ch) { return ch == '\r' || ch == '\n'; }, ' ');
    msg.append("event: ").append(n).append("\n");
  }
  // Each line of the data is its own data field, so a line end cannot end the event early.
  size_t start = 0;
  while (true) {
    size_t nl = data.find('\n', start);
    std::string_view line = data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    msg.append("data: ").append(line).append("\n");
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  msg.append("\n");
  return Write(msg);
}

bool EventStreamWriter::Comment(std::string_view text) {
  std::string msg;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    msg.append(": ").append(line).append("\n");
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  msg.append("\n");
  return Write(msg);
}

HttpServer::HttpServer(HttpServerOptions o) : core_(std::make_unique<detail::HttpServerCore>(std::move(o))) {}

HttpServer::~HttpServer() {
  bool need_stop;
  {
    std::lock_guard l(core_->life_mu);
    need_stop = !core_->stopping.load();
  }
  if (need_stop) (void)Shutdown(kDestructorGrace);
  std::lock_guard l(core_->life_mu);
  core_->BeginStop();
  core_->Join();
  core_->CloseListenFd();
}

httplib::Server& HttpServer::Routes() { return *core_; }

void HttpServer::EventStream(const std::string& pattern, StreamHandler fn) {
  core_->Get(pattern, [this, fn = std::move(fn)](const httplib::Request& req, httplib::Response& res) {
    StartEventStream(req, res, fn);
  });
}

void HttpServer::StartEventStream(const httplib::Request& req, httplib::Response& res, StreamHandler fn) {
  res.headers.erase("Content-Type");
  res.headers.erase("Cache-Control");
  res.headers.erase("Connection");
  res.set_header("Cache-Control", "no-cache");
  res.set_header("Connection", "keep-alive");
  auto* core = core_.get();
  auto handler = std::make_shared<StreamHandler>(std::move(fn));
  // The provider runs on the same pool thread right after the route returns, while req lives.
  res.set_chunked_content_provider("text/event-stream", [core, handler, &req](size_t, httplib::DataSink& sink) {
    return core->RunStream(req, sink, *handler);
  });
}

Status HttpServer::Listen() {
  auto& c = *core_;
  std::lock_guard l(c.life_mu);
  if (c.bound) return {};
  const std::string addr = JoinHostPort(c.o.host, c.o.port);
  auto fail = [&](std::string_view op, int err) {
    return Fail(Errorf("listen tcp {}: {}: {}", addr, op, ErrnoText(err)));
  };
  if (c.stopping.load()) return Fail(Errorf("listen tcp {}: server is shut down", addr));

  std::string host = c.o.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  sockaddr_storage ss{};
  socklen_t sslen = 0;
  bool any_v6 = false;
  if (host.empty()) {
    // Every interface: dual-stack IPv6 when the host has it, else IPv4.
    int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
      ::close(probe);
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_any;
      a->sin6_port = htons(static_cast<uint16_t>(c.o.port));
      sslen = sizeof(sockaddr_in6);
      any_v6 = true;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_ANY);
      a->sin_port = htons(static_cast<uint16_t>(c.o.port));
      sslen = sizeof(sockaddr_in);
    }
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    int gai = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (gai != 0 || res == nullptr) {
      return Fail(Errorf("listen tcp {}: lookup {}: {}", addr, host,
                         gai == EAI_SYSTEM ? ErrnoText(errno) : std::string(::gai_strerror(gai))));
    }
    // Prefer IPv4, as a name such as "localhost" usually means 127.0.0.1 to its users.
    addrinfo* pick = res;
    for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
      if (p->ai_family == AF_INET) {
        pick = p;
        break;
      }
    }
    std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
    sslen = pick->ai_addrlen;
    ::freeaddrinfo(res);
    if (ss.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(static_cast<uint16_t>(c.o.port));
    } else {
      reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(static_cast<uint16_t>(c.o.port));
    }
  }

  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  int one = 1, zero = 0;
  // SO_REUSEADDR only: a port held by another listener must fail here (SO_REUSEPORT would share it).
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (any_v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), sslen) != 0) {
    int e = errno;
    ::close(fd);
    return fail("bind", e);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return fail("listen", e);
  }
  sockaddr_storage got{};
  socklen_t gotlen = sizeof got;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &gotlen) == 0) {
    std::string ip;
    int p = 0;
    AddressText(got, ip, p);
    c.port = p;
  } else {
    c.port = c.o.port;
  }
  c.Adopt(fd);
  c.bound = true;
  return {};
}

int HttpServer::Port() const { return core_->port; }

std::string HttpServer::Addr() const { return JoinHostPort(core_->o.host, core_->port); }

void HttpServer::Start() {
  auto& c = *core_;
  std::lock_guard l(c.life_mu);
  if (!c.bound || c.started || c.stopping.load()) return;
  c.started = true;
  auto* core = core_.get();
  c.threads.Go("http-accept", [core] { core->listen_after_bind(); });
  c.threads.Go("http-streams", [core] { core->WatchLoop(); });
}

Status HttpServer::Shutdown(Duration deadline) {
  auto& c = *core_;
  std::lock_guard l(c.life_mu);
  const SteadyTime until = SteadyNow() + deadline;
  c.BeginStop();
  while (c.OpenConnections() > 0) {
    Duration left = until - SteadyNow();
    if (left <= Duration::zero()) {
      c.CutConnections();
      return Fail("server shutdown: deadline exceeded");
    }
    WaitFirst(Context::Background(), {&c.conn_gone}, left);
  }
  c.Join();
  c.CloseListenFd();
  return {};
}

const Context& HttpServer::ServerContext() const { return core_->ctx; }

}  // namespace pellora
