#include "base/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/sync.h"
#include "base/task_group.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/hang_up.h"
#include "platform/open_file_limit.h"
#include "platform/spawn.h"

namespace pellora {

namespace {

constexpr Duration kDestructorGrace = 1s;
constexpr size_t kStreamBlock = 16 << 10;
// A socket that is readable with data (not a hang-up) is left out of the watch this long, so a
// client that sends more than its request does not make the watcher spin.
constexpr Duration kQuietAfterData = 200ms;
// Descriptors kept for the process's own work, and the share of the rest one server may hold
// (the agent runs two servers side by side).
constexpr uint64_t kReservedFiles = 64;
constexpr uint64_t kServerFileShare = 4;
constexpr size_t kMinConnections = 8;
constexpr char kInternalError[] = "internal server error\n";
constexpr char kTooManyStreams[] = "too many open streams\n";

// Lowers the first letter so the text reads well after a prefix: "Connection refused" becomes
// "connection refused". A second capital marks an acronym, which is left as it is.
std::string ErrnoText(int e) {
  char buf[256];
  std::string s = strerror_r(e, buf, sizeof buf);  // GNU form
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// A colon in the host means an IPv6 address, which needs brackets to keep the port apart: "::1"
// and 80 give "[::1]:80".
std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

void AddressText(const sockaddr* sa, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa == nullptr) return;
  if (sa->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  }
  ip = buf;
  if (ip.starts_with("::ffff:") && ip.find('.') != std::string::npos) ip = ip.substr(7);
}

// Threads grown on demand up to a bound, jobs in arrival order. Close runs what is queued,
// then joins.
class Pool {
 public:
  Pool(std::string name, size_t max) : name_(std::move(name)), max_(std::max<size_t>(1, max)) {}
  ~Pool() { Close(); }

  // Queues the job behind busy threads when none is free.
  void Submit(std::function<void()> job) {
    std::lock_guard l(mu_);
    PushLocked(std::move(job));
  }

  // Runs the job only when a thread is free for it now; false leaves it unrun.
  bool TrySubmit(std::function<void()> job) {
    std::lock_guard l(mu_);
    // Counts queued jobs as well as running ones. With max_ 2 and one job running and one queued,
    // a third is turned away, since it could not start at once.
    if (closed_ || unfinished_ >= max_) return false;
    PushLocked(std::move(job));
    return true;
  }

  // Threads leave only once the queue is empty, so jobs already queued still run. The join has no
  // time limit: a job that never returns blocks it.
  void Close() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    tg_.Wait();
  }

 private:
  void PushLocked(std::function<void()> job) {
    ++unfinished_;
    jobs_.push_back(std::move(job));
    // Each idle thread takes one queued job; a job beyond those needs a thread of its own, or
    // it would wait behind a running one (a stream that never ends).
    if (jobs_.size() > idle_ && threads_ < max_) {
      ++threads_;
      tg_.Go(name_, [this] { Run(); });
    } else {
      // At the thread limit with nobody idle the notification wakes no one. The job then waits
      // until a running thread finishes and looks at the queue again.
      cv_.notify_one();
    }
  }

  void Run() {
    std::unique_lock l(mu_);
    while (true) {
      while (jobs_.empty() && !closed_) {
        ++idle_;
        cv_.wait(l);
        --idle_;
      }
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // Jobs run without the lock, so others can submit meanwhile and a job may take long.
      // unfinished_ drops only after the job has returned, which is what TrySubmit relies on.
      l.unlock();
      job();
      l.lock();
      --unfinished_;
    }
  }

  std::string name_;
  size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  size_t unfinished_ = 0;  // queued or running
  bool closed_ = false;
  TaskGroup tg_;
};

// Watches sockets whose connections the engine has set aside (suspended) and calls their
// callback once the peer hangs up.
class HangUpWatcher {
 public:
  ~HangUpWatcher() { Stop(); }

  Status Start() {
    int p[2];
    if (int e = platform::MakeCloexecPipe(p); e != 0) return Fail(Errorf("hang-up watcher: pipe: {}", ErrnoText(e)));
    // Both ends are non-blocking: the loop drains the pipe until a read would block, and Wake
    // cannot hang on a full pipe. A full pipe loses nothing, since the bytes in it already wake
    // the loop.
    for (int fd : p) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    wake_r_ = p[0];
    wake_w_ = p[1];
    tg_.Go("http-hangup", [this] { Loop(); });
    return {};
  }

  // May be called repeatedly, and also when Start never ran. The thread is joined before the pipe
  // is closed because its loop polls the read end.
  void Stop() {
    {
      std::lock_guard l(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    Wake();
    tg_.Wait();
    if (wake_r_ >= 0) ::close(wake_r_);
    if (wake_w_ >= 0) ::close(wake_w_);
    wake_r_ = wake_w_ = -1;
  }

  // The callback runs at most once, on the watcher's thread and without mu_ held. The returned id
  // is never 0, so callers use 0 for "not watched".
  uint64_t Add(int fd, std::function<void()> on_hang_up) {
    uint64_t id;
    {
      std::lock_guard l(mu_);
      id = next_++;
      entries_.emplace(id, Entry{fd, std::move(on_hang_up), {}});
    }
    Wake();
    return id;
  }

  void Remove(uint64_t id) {
    if (id == 0) return;
    std::lock_guard l(mu_);
    entries_.erase(id);
    // No wake: a stale entry costs one extra poll round at most.
  }

 private:
  struct Entry {
    int fd;
    std::function<void()> on_hang_up;
    SteadyTime quiet_until;
  };

  void Wake() {
    if (wake_w_ < 0) return;
    char b = 1;
    while (::write(wake_w_, &b, 1) < 0 && errno == EINTR) {
    }
  }

  void Loop() {
    const short events = platform::HangUpPollEvents();
    // pfds and ids run in parallel: slot 0 is the wake pipe with the unused id 0, and slot i holds
    // the socket of entry ids[i].
    std::vector<pollfd> pfds;
    std::vector<uint64_t> ids;
    while (true) {
      pfds.assign({{wake_r_, POLLIN, 0}});
      ids.assign({0});
      int timeout = -1;
      {
        std::lock_guard l(mu_);
        if (stopped_) return;
        const SteadyTime now = SteadyNow();
        for (const auto& [id, e] : entries_) {
          if (e.quiet_until > now) {
            // A quiet socket is absent from the poll set and cannot end the wait itself, so the
            // poll gets a time limit after which the set is built again.
            timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(kQuietAfterData).count());
            continue;
          }
          pfds.push_back({e.fd, events, 0});
          ids.push_back(id);
        }
      }
      int r = ::poll(pfds.data(), pfds.size(), timeout);
      if (r < 0 && errno != EINTR) return;
      if (r <= 0) continue;
      if (pfds[0].revents != 0) {
        char buf[64];
        while (::read(wake_r_, buf, sizeof buf) > 0) {
        }
      }
      for (size_t i = 1; i < pfds.size(); ++i) {
        if (pfds[i].revents == 0) continue;
        std::function<void()> fn;
        {
          std::lock_guard l(mu_);
          // The entry may have been removed while poll was waiting without the lock. Looking it up
          // by id, not by descriptor, means a descriptor number reused by a newer connection is
          // not mistaken for the old one.
          auto it = entries_.find(ids[i]);
          if (it == entries_.end()) continue;
          if (!platform::PeerHungUp(pfds[i].fd, pfds[i].revents)) {
            it->second.quiet_until = SteadyNow() + kQuietAfterData;
            continue;
          }
          fn = std::move(it->second.on_hang_up);
          // Erased before the call, so the callback fires once. It is called with the lock
          // released because cancelling a stream ends in ResumeLocked, which calls Remove and
          // takes this same lock.
          entries_.erase(it);
        }
        if (fn) fn();
      }
    }
  }

  std::mutex mu_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_ = 1;
  bool stopped_ = false;
  int wake_r_ = -1;
  int wake_w_ = -1;
  TaskGroup tg_;
};

// Connections waiting for a request head, by deadline. One thread closes each whose deadline
// passes; at the connection cap the oldest is given up for a newcomer. Closing means shutting
// the socket down: the engine then sees the peer gone and cleans up on its own thread. The
// engine reports a connection closed before it closes the socket, and both sides hold mu_, so
// a descriptor is never shut down after it could have been reused.
class HeadDeadlines {
 public:
  struct Conn {
    int fd = -1;
    SteadyTime deadline{};
    bool waiting = false;
    bool closing = false;
  };

  ~HeadDeadlines() { Stop(); }

  void Start(Duration limit) {
    limit_ = limit;
    auto [c, cf] = WithCancel(Context::Background());
    ctx_ = c;
    cancel_ = cf;
    tg_.Go("http-deadline", [this] { Loop(); });
  }

  void Stop() {
    if (cancel_) cancel_();
    tg_.Wait();
  }

  // A new connection: its first head is due from now.
  Conn* Opened(int fd) {
    auto* c = new Conn;
    c->fd = fd;
    std::lock_guard l(mu_);
    ArmLocked(c);
    return c;
  }

  void Closed(Conn* c) {
    if (c == nullptr) return;
    {
      std::lock_guard l(mu_);
      DisarmLocked(c);
      if (c->closing) --closing_;
    }
    delete c;
  }

  void HeadDone(Conn* c) {
    if (c == nullptr) return;
    std::lock_guard l(mu_);
    DisarmLocked(c);
  }

  // Between requests on a kept-alive connection: the next head is due from now.
  void Idle(Conn* c) {
    if (c == nullptr) return;
    std::lock_guard l(mu_);
    DisarmLocked(c);
    if (!c->closing) ArmLocked(c);
  }

  // Whether a new connection may be taken with `open` connections and room for `cap`: when
  // full, the oldest connection waiting for a head is closed to make room, unless `headroom`
  // connections are already closing.
  bool MakeRoom(size_t open, size_t cap, size_t headroom) {
    std::lock_guard l(mu_);
    const size_t live = open > closing_ ? open - closing_ : 0;
    if (live < cap) return true;
    if (closing_ >= headroom || waiting_.empty()) return false;
    Conn* oldest = waiting_.begin()->second;
    DisarmLocked(oldest);
    CloseLocked(oldest);
    return true;
  }

 private:
  void ArmLocked(Conn* c) {
    c->deadline = SteadyNow() + limit_;
    c->waiting = true;
    const bool first = waiting_.empty() || c->deadline < waiting_.begin()->first;
    waiting_.emplace(c->deadline, c);
    if (first) wake_.Notify();
  }

  void DisarmLocked(Conn* c) {
    if (!c->waiting) return;
    waiting_.erase({c->deadline, c});
    c->waiting = false;
  }

  void CloseLocked(Conn* c) {
    if (c->closing) return;
    c->closing = true;
    ++closing_;
    ::shutdown(c->fd, SHUT_RDWR);
  }

  void Loop() {
    while (true) {
      std::optional<Duration> wait;
      {
        std::lock_guard l(mu_);
        const SteadyTime now = SteadyNow();
        while (!waiting_.empty() && waiting_.begin()->first <= now) {
          Conn* c = waiting_.begin()->second;
          DisarmLocked(c);
          CloseLocked(c);
        }
        if (!waiting_.empty()) wait = waiting_.begin()->first - now;
      }
      if (WaitFirst(ctx_, {&wake_}, wait) == kWaitDone) return;
    }
  }

  Duration limit_{};
  std::mutex mu_;
  std::set<std::pair<SteadyTime, Conn*>> waiting_;
  size_t closing_ = 0;
  WakeQueue wake_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  TaskGroup tg_;
};

struct Route {
  std::string method;
  std::string path;  // without the "*" of a prefix
  bool prefix = false;
  Handler fn;
  RouteOptions ro;
};

// An empty method in the route accepts every verb, and a GET route also answers HEAD.
bool MethodMatches(const Route& r, std::string_view method) {
  return r.method.empty() || r.method == method || (r.method == "GET" && method == "HEAD");
}

}  // namespace

namespace detail {

class StreamState;

// One request from its first line to its completion.
struct Exchange {
  // The usual path is kNew, kBody, then kResponded for an inline handler or a refusal. A pooled
  // request passes through kRunning and kReady in between, and an announced body that is too large
  // goes from kBody to kResponded within the first call.
  enum class State { kNew, kBody, kRunning, kReady, kResponded };
  HttpServerCore* core = nullptr;
  MHD_Connection* conn = nullptr;
  SteadyTime start{};
  State state = State::kNew;
  // Shared because a stream loop may still be using the request after OnCompleted has deleted the
  // Exchange.
  std::shared_ptr<ServerRequest> req = std::make_shared<ServerRequest>();
  ServerResponse res;
  CancelFunc cancel;
  // Points into the core's routes vector, which therefore must not grow while requests are served.
  const Route* route = nullptr;
  int route_miss = 404;
  size_t cap = 0;
  bool too_large = false;
  bool counted = false;  // an in-flight request Shutdown waits for
  uint64_t watch_id = 0;
  int status = 0;
  int64_t bytes = 0;
  std::shared_ptr<StreamState> stream;
};

class HttpServerCore {
 public:
  explicit HttpServerCore(HttpServerOptions opts)
      : o(std::move(opts)), workers("http-worker", o.worker_threads), streams("http-stream", o.stream_threads) {
    auto [c, cf] = WithCancel(Context::Background());
    ctx = c;
    cancel = cf;
  }
  ~HttpServerCore() {
    if (listen_fd >= 0) ::close(listen_fd);
  }

  HttpServerOptions o;
  Context ctx = Context::Background();
  CancelFunc cancel;
  std::vector<Route> routes;
  int listen_fd = -1;
  int port = 0;
  bool bound = false;
  bool started = false;
  // Atomic because Respond reads it on the engine's thread without life_mu.
  std::atomic<bool> stopping{false};
  MHD_Daemon* daemon = nullptr;
  std::mutex life_mu;  // Listen/Start/Shutdown/destructor

  std::atomic<size_t> connections{0};
  size_t cap = 0;       // set by Start
  size_t headroom = 0;  // connections past the cap that may still be closing
  HeadDeadlines deadlines;
  std::mutex busy_mu;
  std::condition_variable busy_cv;
  // Pooled requests, streams included, from Dispatch until OnCompleted. Inline handlers and plain
  // refusals are not counted.
  size_t busy = 0;

  Pool workers;
  Pool streams;
  HangUpWatcher watcher;

  void AddBusy() {
    std::lock_guard l(busy_mu);
    ++busy;
  }
  void DoneBusy() {
    std::lock_guard l(busy_mu);
    if (--busy == 0) busy_cv.notify_all();
  }
  // False when the time runs out with requests still open.
  bool WaitIdle(SteadyTime until) {
    std::unique_lock l(busy_mu);
    return busy_cv.wait_until(l, until, [this] { return busy == 0; });
  }

  // An exact path beats each prefix, and a longer prefix beats a shorter one: for "/api/x",
  // "/api/" scores 6 and "/" scores 2. On a tie the route added first stays. A path match with the
  // wrong method is passed over, so a wider prefix may still serve the request; if nothing does,
  // the miss is 405 instead of 404.
  const Route* FindRoute(std::string_view method, std::string_view path, int* miss) const {
    const Route* best = nullptr;
    size_t best_score = 0;
    bool path_seen = false;
    for (const auto& r : routes) {
      size_t score;
      if (!r.prefix) {
        if (r.path != path) continue;
        score = SIZE_MAX;
      } else {
        if (!path.starts_with(r.path)) continue;
        // The extra 1 lets the empty prefix of a "*" route score above the starting value of 0;
        // without it such a route could never be chosen.
        score = r.path.size() + 1;
      }
      path_seen = true;
      if (!MethodMatches(r, method)) continue;
      if (score > best_score) {
        best = &r;
        best_score = score;
      }
    }
    *miss = path_seen ? 405 : 404;
    return best;
  }

  // Closes every connection, then the listening socket (which quiesce handed back to us).
  void StopDaemon() {
    if (daemon != nullptr) MHD_stop_daemon(daemon);
    daemon = nullptr;
    if (listen_fd >= 0) ::close(listen_fd);
    listen_fd = -1;
  }

  // Engine callbacks.
  static void* OnURI(void* cls, const char* uri, MHD_Connection* c);
  static MHD_Result OnAccess(void* cls, MHD_Connection* c, const char* url, const char* method, const char* version,
                             const char* upload, size_t* upload_size, void** req_cls);
  static void OnCompleted(void* cls, MHD_Connection* c, void** req_cls, MHD_RequestTerminationCode toe);
  static void OnConnection(void* cls, MHD_Connection* c, void** socket_ctx, MHD_ConnectionNotificationCode toe);
  static MHD_Result OnAccept(void* cls, const sockaddr* addr, socklen_t len);
  static HeadDeadlines::Conn* ConnOf(MHD_Connection* c);

  void Begin(Exchange* x, const char* url, const char* method);
  MHD_Result Respond(Exchange* x);
  MHD_Result RespondPlain(Exchange* x, int status, std::string_view body);
  void RunHandler(Exchange* x);
  // The route's admission check; false when x->res holds the refusal.
  bool Admit(Exchange* x);
  void Dispatch(Exchange* x);
};

// The push side of an event stream. The engine pulls from buf_ on its I/O thread; when
// nothing is queued the connection is suspended and the next Write resumes it.
class StreamState final : public EventStream, public std::enable_shared_from_this<StreamState> {
 public:
  StreamState(HttpServerCore* core, MHD_Connection* conn, const Context& parent, size_t cap, Duration stall)
      : core_(core), conn_(conn), cap_(cap), stall_(stall) {
    auto [c, cf] = WithCancel(parent);
    ctx_ = c;
    cancel_ = cf;
    const MHD_ConnectionInfo* ci = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
    fd_ = ci != nullptr ? ci->connect_fd : -1;
  }
  ~StreamState() override { on_done_.Reset(); }

  // After construction, as the callback needs a stable this.
  void Arm() {
    on_done_ = ctx_.OnDone([this] { Kick(); });
  }

  // Queues the data for the engine and does not wait for the client. False means the stream is
  // over and the caller should stop; an empty write only asks whether it is still open.
  bool Write(std::string_view data) override {
    bool overflow = false;
    {
      std::lock_guard l(mu_);
      if (closed_ || gone_ || done_) return false;
      if (data.empty()) return true;
      // With a cap of 10 and 8 bytes in the buffer, 3 more make 11 and break the stream. None of
      // the new data is queued.
      if (buf_.size() + data.size() > cap_) {
        overflow = true;
        broken_ = true;
      } else {
        buf_.append(data);
        ResumeLocked();
      }
    }
    // Called after mu_ is released: cancelling runs Kick, which takes mu_ itself. The same rule
    // holds for the hang-up callback and for Gone.
    if (overflow) cancel_();  // a client that does not read is dropped
    return !overflow;
  }

  bool WriteWait(const Context& ctx, std::string_view data) override {
    int64_t taken = -1;
    SteadyTime since{};
    while (true) {
      {
        std::lock_guard l(mu_);
        if (closed_ || gone_ || done_) return false;
        if (data.empty()) return true;
        // The cap counts what is held, as for Write: the engine's part is let go of once the
        // queue runs empty. A piece larger than the cap goes out alone.
        if (buf_.empty() || buf_.size() + data.size() <= cap_) {
          buf_.append(data);
          ResumeLocked();
          return true;
        }
        if (sent_ != taken) {
          taken = sent_;
          since = SteadyNow();
        }
      }
      const Duration left = since + stall_ - SteadyNow();
      if (left <= Duration::zero()) {
        {
          std::lock_guard l(mu_);
          broken_ = true;
        }
        cancel_();  // the client stopped reading
        return false;
      }
      if (WaitFirst(ctx, {&drained_}, left) == kWaitDone) return false;
    }
  }

  const Context& Ctx() const override { return ctx_; }

  void Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    ResumeLocked();
  }

  // Engine side, on the I/O thread.
  ssize_t Read(char* out, size_t max) {
    std::unique_lock l(mu_);
    if (!buf_.empty()) {
      size_t n = std::min(max, buf_.size() - off_);
      std::memcpy(out, buf_.data() + off_, n);
      off_ += n;
      if (off_ == buf_.size()) {
        buf_.clear();
        off_ = 0;
      }
      sent_ += static_cast<int64_t>(n);
      const bool emptied = buf_.empty();
      l.unlock();
      if (emptied) drained_.Notify();
      return static_cast<ssize_t>(n);
    }
    if (broken_) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (closed_ || done_) return MHD_CONTENT_READER_END_OF_STREAM;
    suspended_ = true;
    MHD_suspend_connection(conn_);
    if (fd_ >= 0) {
      watch_id_ = core_->watcher.Add(fd_, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        {
          std::lock_guard l(self->mu_);
          self->broken_ = true;
        }
        self->cancel_();
      });
    }
    return 0;
  }

  // The connection is finished: nothing may touch it any more.
  int64_t Gone() {
    {
      std::lock_guard l(mu_);
      gone_ = true;
      if (watch_id_ != 0) core_->watcher.Remove(watch_id_);
      watch_id_ = 0;
    }
    cancel_();
    std::lock_guard l(mu_);
    return sent_;
  }

 private:
  // The context ended (runs under the context's lock: never check the context under mu_).
  void Kick() {
    {
      std::lock_guard l(mu_);
      done_ = true;
      ResumeLocked();
    }
    drained_.Notify();  // a waiting writer sees the end
  }

  void ResumeLocked() {
    // suspended_ records only a suspension made by Read. A handler may write while Dispatch still
    // holds the connection suspended, and that write must not resume it; the worker does so when
    // the answer is ready.
    if (!suspended_ || gone_) return;
    suspended_ = false;
    if (watch_id_ != 0) core_->watcher.Remove(watch_id_);
    watch_id_ = 0;
    MHD_resume_connection(conn_);
  }

  HttpServerCore* core_;
  MHD_Connection* conn_;
  size_t cap_;
  Duration stall_;
  int fd_ = -1;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  DoneCallback on_done_;
  std::mutex mu_;
  std::string buf_;
  size_t off_ = 0;
  WakeQueue drained_;  // the queue ran empty, or the stream ended
  int64_t sent_ = 0;
  bool suspended_ = false;
  bool closed_ = false;
  bool broken_ = false;
  bool done_ = false;
  bool gone_ = false;
  uint64_t watch_id_ = 0;
};

// Runs as soon as the request line is read, before OnAccess, and its return value becomes the
// request's req_cls. It is the place where the target is still whole, with the query that
// OnAccess's url lacks.
void* HttpServerCore::OnURI(void* cls, const char* uri, MHD_Connection* c) {
  auto* x = new Exchange;
  x->core = static_cast<HttpServerCore*>(cls);
  x->conn = c;
  x->start = SteadyNow();
  x->req->target = uri != nullptr ? uri : "";
  return x;
}

MHD_Result HttpServerCore::OnAccept(void* cls, const sockaddr*, socklen_t) {
  auto* core = static_cast<HttpServerCore*>(cls);
  // A connection still silent about its head gives way, so a flood of slow clients cannot
  // shut everyone else out; with every connection busy the newcomer is closed at once rather
  // than left queued behind the cap.
  return core->deadlines.MakeRoom(core->connections.load(), core->cap, core->headroom) ? MHD_YES : MHD_NO;
}

void HttpServerCore::OnConnection(void* cls, MHD_Connection* c, void** socket_ctx, MHD_ConnectionNotificationCode toe) {
  auto* core = static_cast<HttpServerCore*>(cls);
  if (toe == MHD_CONNECTION_NOTIFY_STARTED) {
    core->connections.fetch_add(1);
    const MHD_ConnectionInfo* ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    *socket_ctx = core->deadlines.Opened(ci != nullptr ? ci->connect_fd : -1);
  } else {
    core->deadlines.Closed(static_cast<HeadDeadlines::Conn*>(*socket_ctx));
    *socket_ctx = nullptr;
    core->connections.fetch_sub(1);
  }
}

HeadDeadlines::Conn* HttpServerCore::ConnOf(MHD_Connection* c) {
  const MHD_ConnectionInfo* ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return ci != nullptr ? static_cast<HeadDeadlines::Conn*>(ci->socket_context) : nullptr;
}

void HttpServerCore::OnCompleted(void* cls, MHD_Connection* c, void** req_cls, MHD_RequestTerminationCode) {
  auto* core = static_cast<HttpServerCore*>(cls);
  core->deadlines.Idle(ConnOf(c));  // the next head, if one comes, is due from now
  auto* x = static_cast<Exchange*>(*req_cls);
  *req_cls = nullptr;
  if (x == nullptr) return;
  if (x->stream) x->bytes = x->stream->Gone();
  if (x->cancel) x->cancel();
  if (core->o.access_log && x->status != 0) {
    AccessRecord a;
    a.method = x->req->method;
    a.path = x->req->path;
    a.remote = JoinHostPort(x->req->remote_addr, x->req->remote_port);
    a.status = x->status;
    a.bytes = x->bytes;
    a.duration = SteadyNow() - x->start;
    try {
      core->o.access_log(a);
    } catch (...) {
    }
  }
  const bool counted = x->counted;
  delete x;
  if (counted) core->DoneBusy();
}

void HttpServerCore::Begin(Exchange* x, const char* url, const char* method) {
  ServerRequest& r = *x->req;
  r.method = method != nullptr ? method : "";
  r.path = url != nullptr ? url : "";
  if (auto q = r.target.find('?'); q != std::string::npos) {
    r.query = r.target.substr(q + 1);
    QueryValues qv;
    (void)ParseQueryInto(r.query, qv);  // malformed pairs are left out
    for (auto& [k, vs] : qv) {
      for (auto& v : vs) r.params.emplace_back(k, std::move(v));
    }
  }
  MHD_get_connection_values(
      x->conn, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* k, const char* v) {
        static_cast<HttpHeaders*>(cls)->Add(k, v != nullptr ? v : "");
        return MHD_YES;
      },
      &r.headers);
  if (const MHD_ConnectionInfo* ci = MHD_get_connection_info(x->conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
    AddressText(ci->client_addr, r.remote_addr, r.remote_port);
  }
  x->route = FindRoute(r.method, r.path, &x->route_miss);
  x->cap =
      x->route != nullptr && x->route->ro.max_body_bytes != 0 ? x->route->ro.max_body_bytes : o.max_request_body_bytes;
  if (auto cl = r.headers.Get("Content-Length"); !cl.empty()) {
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    if (ec == std::errc{} && p == cl.data() + cl.size() && n > x->cap) x->too_large = true;
  }
}

MHD_Result HttpServerCore::RespondPlain(Exchange* x, int status, std::string_view body) {
  x->res = ServerResponse{};
  x->res.status = status;
  x->res.body = body;
  return Respond(x);
}

MHD_Result HttpServerCore::Respond(Exchange* x) {
  ServerResponse& res = x->res;
  if (res.status < 100 || res.status > 999) {
    res = ServerResponse{};
    res.status = 500;
    res.body = kInternalError;
  }
  MHD_Response* m;
  if (x->stream) {
    m = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, kStreamBlock,
        [](void* cls, uint64_t, char* buf, size_t max) {
          return static_cast<std::shared_ptr<StreamState>*>(cls)->get()->Read(buf, max);
        },
        new std::shared_ptr<StreamState>(x->stream),
        [](void* cls) { delete static_cast<std::shared_ptr<StreamState>*>(cls); });
    res.headers.Set("Content-Type", "text/event-stream");
    // The route's own cache rule wins, then the server's default one.
    if (!res.headers.Has("Cache-Control") && !(res.default_headers && o.default_headers.Has("Cache-Control"))) {
      res.headers.Add("Cache-Control", "no-cache");
    }
  } else {
    m = MHD_create_response_from_buffer(res.body.size(), res.body.data(), MHD_RESPMEM_MUST_COPY);
    if (!res.content_type.empty() && !res.headers.Has("Content-Type"))
      res.headers.Add("Content-Type", res.content_type);
    x->bytes = static_cast<int64_t>(res.body.size());
  }
  if (m == nullptr) return MHD_NO;
  for (const auto& [k, v] : res.headers.All()) {
    // The engine frames the body itself.
    if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding")) continue;
    MHD_add_response_header(m, k.c_str(), v.c_str());  // refuses names or values with line ends
  }
  if (res.default_headers) {
    for (const auto& [k, v] : o.default_headers.All()) {
      if (!res.headers.Has(k)) MHD_add_response_header(m, k.c_str(), v.c_str());
    }
  }
  if (stopping.load()) MHD_add_response_header(m, "Connection", "close");
  MHD_Result ok = MHD_queue_response(x->conn, static_cast<unsigned>(res.status), m);
  MHD_destroy_response(m);
  x->status = res.status;
  x->state = Exchange::State::kResponded;
  return ok;
}

// An exception must not cross into the C engine or end a pool thread, so it becomes a 500 and
// anything the handler had set is discarded.
void HttpServerCore::RunHandler(Exchange* x) {
  try {
    x->route->fn(*x->req, x->res);
  } catch (...) {
    x->res = ServerResponse{};
    x->res.status = 500;
    x->res.body = kInternalError;
  }
}

bool HttpServerCore::Admit(Exchange* x) {
  try {
    return x->route->ro.admit(*x->req, x->res);
  } catch (...) {
    x->res = ServerResponse{};
    x->res.status = 500;
    x->res.body = kInternalError;
    return false;
  }
}

// A pooled handler: the connection waits suspended (watched for a hang-up) until the answer,
// or the stream, is ready.
void HttpServerCore::Dispatch(Exchange* x) {
  x->state = Exchange::State::kRunning;
  x->counted = true;
  AddBusy();
  MHD_suspend_connection(x->conn);
  if (const MHD_ConnectionInfo* ci = MHD_get_connection_info(x->conn, MHD_CONNECTION_INFO_CONNECTION_FD)) {
    x->watch_id = watcher.Add(ci->connect_fd, x->cancel);
  }
  workers.Submit([this, x] {
    RunHandler(x);
    watcher.Remove(x->watch_id);
    x->watch_id = 0;
    ServerResponse& res = x->res;
    if (res.loop_stream || res.push_stream) {
      auto s = std::make_shared<StreamState>(this, x->conn, x->req->ctx, o.max_stream_buffer, o.stream_stall_limit);
      s->Arm();
      if (res.push_stream) {
        x->stream = s;
        try {
          res.push_stream(*x->req, s);
        } catch (...) {
          s->Close();
        }
      } else {
        // The handler is in flight until it returns, also when its client has already left and
        // the request is complete: shutdown waits for it.
        AddBusy();
        if (streams.TrySubmit([this, s, req = x->req, fn = std::move(res.loop_stream)] {
              try {
                fn(*req, *s, s->Ctx());
              } catch (...) {
              }
              s->Close();
              DoneBusy();
            })) {
          x->stream = s;
        } else {
          DoneBusy();
          // Every stream thread is taken: a clear refusal now, not a stream that stays silent
          // until one frees.
          res = ServerResponse{};
          res.status = 503;
          res.body = kTooManyStreams;
        }
      }
    }
    x->state = Exchange::State::kReady;
    MHD_resume_connection(x->conn);
  });
}

MHD_Result HttpServerCore::OnAccess(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                                    const char* upload, size_t* upload_size, void** req_cls) {
  auto* core = static_cast<HttpServerCore*>(cls);
  auto* x = static_cast<Exchange*>(*req_cls);
  if (x == nullptr) {
    x = static_cast<Exchange*>(OnURI(cls, url, c));
    *req_cls = x;
  }
  switch (x->state) {
    case Exchange::State::kNew: {
      core->deadlines.HeadDone(ConnOf(c));
      core->Begin(x, url, method);
      auto [rctx, rcancel] = WithCancel(core->ctx);
      x->req->ctx = rctx;
      x->cancel = rcancel;
      x->state = Exchange::State::kBody;
      // Answering now leaves any body unread: the engine closes the connection after the answer.
      if (x->route != nullptr && x->route->ro.admit && !core->Admit(x)) return core->Respond(x);
      if (x->too_large) return core->RespondPlain(x, 413, "request body too large\n");
      return MHD_YES;
    }
    case Exchange::State::kBody:
      if (*upload_size > 0) {
        if (!x->too_large && x->req->body.size() + *upload_size > x->cap) {
          // The engine cannot answer before the body is read: the rest is read and dropped,
          // then 413 goes out.
          x->too_large = true;
          std::string().swap(x->req->body);
        }
        if (!x->too_large) x->req->body.append(upload, *upload_size);
        *upload_size = 0;
        return MHD_YES;
      }
      if (x->too_large) return core->RespondPlain(x, 413, "request body too large\n");
      if (core->ctx.Done()) return core->RespondPlain(x, 503, "server shutting down\n");
      if (x->route == nullptr) {
        return core->RespondPlain(x, x->route_miss,
                                  x->route_miss == 404 ? "404 page not found\n" : "method not allowed\n");
      }
      if (x->route->ro.inline_handler) {
        core->RunHandler(x);
        if (x->res.loop_stream || x->res.push_stream) {
          x->res = ServerResponse{};
          x->res.status = 500;
          x->res.body = kInternalError;  // streams need the pool
        }
        return core->Respond(x);
      }
      core->Dispatch(x);
      return MHD_YES;
    case Exchange::State::kReady: return core->Respond(x);
    case Exchange::State::kRunning:
    case Exchange::State::kResponded: *upload_size = 0; return MHD_YES;
  }
  return MHD_NO;
}

}  // namespace detail

std::string ServerRequest::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return "";
}

bool ServerRequest::HasParam(std::string_view name) const {
  return std::any_of(params.begin(), params.end(), [&](const auto& kv) { return kv.first == name; });
}

// Setting one kind of stream clears the other, so the last call wins. The function runs after the
// handler has returned.
void ServerResponse::StartEventStream(StreamHandler fn) {
  loop_stream = std::move(fn);
  push_stream = nullptr;
}

void ServerResponse::OpenEventStream(StreamOpenHandler fn) {
  push_stream = std::move(fn);
  loop_stream = nullptr;
}

namespace {

// The lines of `text` (line ends "\n" or "\r\n"), each as prefix + line + "\n".
void AppendLines(std::string& msg, std::string_view prefix, std::string_view text) {
  size_t start = 0;
  // Runs at least once, so an empty text still gives one line. "a\r\nb" with the prefix "data: "
  // becomes "data: a\ndata: b\n".
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    msg.append(prefix).append(line).append("\n");
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

// A one-line field value: a line end would end the field early.
void AppendField(std::string& msg, std::string_view field, std::string_view value) {
  const size_t at = msg.size();
  msg.append(field).append(": ").append(value);
  std::replace_if(
      msg.begin() + static_cast<std::ptrdiff_t>(at), msg.end(), [](char ch) { return ch == '\r' || ch == '\n'; }, ' ');
  msg.append("\n");
}

}  // namespace

std::string EventText(std::string_view name, std::string_view data, std::string_view id) {
  std::string msg;
  msg.reserve(name.size() + data.size() + id.size() + 24);
  if (!name.empty()) AppendField(msg, "event", name);
  // Each line of the data is its own data field, so a line end cannot end the event early.
  AppendLines(msg, "data: ", data);
  if (!id.empty()) AppendField(msg, "id", id);
  msg.append("\n");
  return msg;
}

std::string CommentText(std::string_view text) {
  std::string msg;
  AppendLines(msg, ": ", text);
  msg.append("\n");
  return msg;
}

bool EventStreamWriter::Event(std::string_view name, std::string_view data) { return Write(EventText(name, data)); }

bool EventStreamWriter::Comment(std::string_view text) { return Write(CommentText(text)); }

HttpServer::HttpServer(HttpServerOptions o) : core_(std::make_unique<detail::HttpServerCore>(std::move(o))) {}

HttpServer::~HttpServer() {
  bool need_stop;
  {
    std::lock_guard l(core_->life_mu);
    need_stop = core_->daemon != nullptr && !core_->stopping;
  }
  if (need_stop) (void)Shutdown(kDestructorGrace);
  std::lock_guard l(core_->life_mu);
  auto& c = *core_;
  c.stopping = true;
  c.cancel();
  // Handlers past the deadline: once they return, their connections are resumed and can close.
  c.workers.Close();
  c.StopDaemon();
  c.streams.Close();
  c.watcher.Stop();
  c.deadlines.Stop();
}

void HttpServer::Handle(std::string method, std::string path, Handler fn, RouteOptions ro) {
  Route r;
  r.method = std::move(method);
  if (path.ends_with("*")) {
    r.prefix = true;
    path.pop_back();
  }
  r.path = std::move(path);
  r.fn = std::move(fn);
  r.ro = ro;
  core_->routes.push_back(std::move(r));
}

void HttpServer::EventStream(std::string path, StreamHandler fn) {
  Handle("GET", std::move(path),
         [fn = std::move(fn)](const ServerRequest&, ServerResponse& res) { res.StartEventStream(fn); });
}

Status HttpServer::Listen() {
  auto& c = *core_;
  std::lock_guard l(c.life_mu);
  // A second call after success changes nothing and keeps the port already bound.
  if (c.bound) return {};
  const std::string addr = JoinHostPort(c.o.host, c.o.port);
  auto fail = [&](std::string_view op, int err) {
    return Fail(Errorf("listen tcp {}: {}: {}", addr, op, ErrnoText(err)));
  };
  if (c.stopping) return Fail(Errorf("listen tcp {}: server is shut down", addr));

  std::string host = c.o.host;
  // getaddrinfo wants an IPv6 address without brackets, so "[::1]" is looked up as "::1".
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
  // Cleared explicitly because the system default may limit the socket to IPv6, and IPv4 clients
  // would then be refused.
  if (any_v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), sslen) != 0) {
    // Saved first, as close may overwrite errno before the message is built.
    int e = errno;
    ::close(fd);
    return fail("bind", e);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return fail("listen", e);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  sockaddr_storage got{};
  socklen_t gotlen = sizeof got;
  // With port 0 the kernel has picked the port, and the bound socket is where to learn which one.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &gotlen) == 0) {
    std::string ip;
    AddressText(reinterpret_cast<sockaddr*>(&got), ip, c.port);
  } else {
    c.port = c.o.port;
  }
  c.listen_fd = fd;
  c.bound = true;
  return {};
}

int HttpServer::Port() const { return core_->port; }

std::string HttpServer::Addr() const { return JoinHostPort(core_->o.host, core_->port); }

Status HttpServer::Start() {
  auto& c = *core_;
  std::lock_guard l(c.life_mu);
  if (!c.bound) return Fail("http server: start before listen");
  if (c.started || c.stopping) return {};
  if (auto st = c.watcher.Start(); !st) return st;
  const uint64_t files = c.o.open_file_limit != 0 ? c.o.open_file_limit : platform::OpenFileLimit();
  c.cap = std::max<size_t>(1, std::min(c.o.max_connections, ConnectionCapForFileLimit(files)));
  c.headroom = std::clamp<size_t>(c.cap / 4, 4, 64);
  c.deadlines.Start(c.o.read_header_timeout);
  const auto timeout = std::chrono::ceil<std::chrono::seconds>(c.o.read_header_timeout).count();
  const unsigned int flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_ALLOW_SUSPEND_RESUME;
  // clang-format off
  c.daemon = MHD_start_daemon(
      flags, 0, &detail::HttpServerCore::OnAccept, &c, &detail::HttpServerCore::OnAccess, &c,
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(c.listen_fd),
      // Headroom over our own cap for connections still closing: the engine stops accepting
      // at its limit, leaving new connections waiting in the backlog, where ours decides at once.
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned int>(c.cap + c.headroom),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned int>(std::max<int64_t>(1, timeout)),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(std::max<size_t>(c.o.max_header_bytes, 4096)),
      MHD_OPTION_URI_LOG_CALLBACK, &detail::HttpServerCore::OnURI, &c,
      MHD_OPTION_NOTIFY_COMPLETED, &detail::HttpServerCore::OnCompleted, &c,
      MHD_OPTION_NOTIFY_CONNECTION, &detail::HttpServerCore::OnConnection, &c,
      MHD_OPTION_END);
  // clang-format on
  if (c.daemon == nullptr) {
    c.deadlines.Stop();
    c.watcher.Stop();
    return Fail(Errorf("http server {}: the HTTP engine did not start", JoinHostPort(c.o.host, c.port)));
  }
  c.started = true;
  return {};
}

Status HttpServer::Shutdown(Duration deadline) {
  auto& c = *core_;
  std::lock_guard l(c.life_mu);
  const SteadyTime until = SteadyNow() + deadline;
  c.stopping = true;
  c.cancel();  // streams end, handlers watching the context return
  if (c.daemon == nullptr) return {};
  // Stops accepting. The socket stays open until the engine has stopped; meanwhile new
  // connections are refused rather than left in the backlog (where the OS supports it).
  MHD_quiesce_daemon(c.daemon);
  ::shutdown(c.listen_fd, SHUT_RDWR);
  if (!c.WaitIdle(until)) return Fail("server shutdown: deadline exceeded");
  c.StopDaemon();
  c.workers.Close();
  c.watcher.Stop();
  c.deadlines.Stop();
  return {};
}

const Context& HttpServer::ServerContext() const { return core_->ctx; }

size_t HttpServer::ConnectionCap() const { return core_->cap; }

size_t HttpServer::OpenConnections() const { return core_->connections.load(); }

size_t ConnectionCapForFileLimit(uint64_t open_file_limit) {
  if (open_file_limit == 0 || open_file_limit == platform::kNoFileLimit) return SIZE_MAX;
  if (open_file_limit <= kReservedFiles) return kMinConnections;
  return std::max<size_t>(kMinConnections, (open_file_limit - kReservedFiles) / kServerFileShare);
}

}  // namespace pellora
