#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace pellora {

Error ErrCanceled() { return Error::WithDetail(CanceledError{}, "context canceled"); }
Error ErrDeadlineExceeded() { return Error::WithDetail(DeadlineExceededError{}, "context deadline exceeded"); }

namespace detail {

void ForgetDeadline(SteadyTime when, const ContextState* s);

struct ContextState : WakeSource, std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::optional<Error> err;
  std::atomic<bool> done{false};
  std::optional<SteadyTime> deadline;
  bool timed = false;  // its own deadline is waiting in the deadline timer
  std::vector<std::weak_ptr<ContextState>> children;

  ~ContextState() {
    if (timed && !done.load()) ForgetDeadline(*deadline, this);
  }

  void Cancel(const Error& e) {
    std::vector<std::shared_ptr<ContextState>> kids;
    {
      std::lock_guard l(mu);
      if (err) return;
      err = e;
      done.store(true);
      for (auto& w : children) {
        if (auto c = w.lock()) kids.push_back(std::move(c));
      }
      children.clear();
    }
    NotifySubscribers();
    for (auto& c : kids) c->Cancel(e);
    // An entry left in the timer would keep this state's memory (its weak reference) until
    // the deadline: with 15-minute command limits that is every attempt of the last 15 minutes.
    if (timed) ForgetDeadline(*deadline, this);
  }

  // Registers a child; returns false (and cancels it) when this one has already ended.
  void AddChild(const std::shared_ptr<ContextState>& c) {
    std::optional<Error> e;
    {
      std::lock_guard l(mu);
      if (err) {
        e = err;
      } else {
        std::erase_if(children, [](const auto& w) { return w.expired(); });
        children.push_back(c);
      }
    }
    if (e) c->Cancel(*e);
  }

  using WakeSource::Subscribe;
  using WakeSource::Unsubscribe;
};

// Whether the deadline timer exists: a context destroyed during static destruction must not
// reach a timer already gone.
std::atomic<bool> g_timer_alive{false};

// One thread fires every deadline; it holds contexts weakly so an abandoned one is not kept.
// A context that ends or goes away first takes its entry out.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer t;
    return t;
  }
  DeadlineTimer() { g_timer_alive.store(true); }
  void Add(SteadyTime when, const std::shared_ptr<ContextState>& s) {
    {
      std::lock_guard l(mu_);
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
      q_.emplace(when, Entry{s, s.get()});
    }
    cv_.notify_all();
  }
  void Remove(SteadyTime when, const ContextState* s) {
    std::lock_guard l(mu_);
    auto [from, to] = q_.equal_range(when);
    for (auto it = from; it != to; ++it) {
      if (it->second.raw == s) {
        q_.erase(it);
        return;
      }
    }
  }
  size_t Pending() {
    std::lock_guard l(mu_);
    return q_.size();
  }
  ~DeadlineTimer() {
    g_timer_alive.store(false);
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    std::unique_lock l(mu_);
    while (!stop_) {
      if (q_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto it = q_.begin();
      if (const SteadyTime next = it->first; SteadyNow() < next) {
        cv_.wait_until(l, next);  // a copy: Remove may erase the entry meanwhile
        continue;
      }
      auto w = it->second.state;
      q_.erase(it);
      l.unlock();
      if (auto s = w.lock()) s->Cancel(ErrDeadlineExceeded());
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  struct Entry {
    std::weak_ptr<ContextState> state;
    const ContextState* raw;  // identifies the entry once the state has expired
  };
  std::multimap<SteadyTime, Entry> q_;
  bool stop_ = false;
  std::thread thread_;
};

void ForgetDeadline(SteadyTime when, const ContextState* s) {
  if (g_timer_alive.load()) DeadlineTimer::Instance().Remove(when, s);
}

size_t PendingDeadlines() { return g_timer_alive.load() ? DeadlineTimer::Instance().Pending() : 0; }

}  // namespace detail

DoneCallback& DoneCallback::operator=(DoneCallback&& o) noexcept {
  if (this != &o) {
    Reset();
    s_ = std::move(o.s_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void DoneCallback::Reset() {
  if (s_ && id_ != 0) s_->Unsubscribe(id_);
  s_.reset();
  id_ = 0;
}

Context Context::Background() {
  static const std::shared_ptr<detail::ContextState> bg = std::make_shared<detail::ContextState>();
  return Context(bg);
}

bool Context::Done() const { return s_->done.load(); }

std::optional<Error> Context::Err() const {
  if (!s_->done.load()) return std::nullopt;
  std::lock_guard l(s_->mu);
  return s_->err;
}

std::optional<SteadyTime> Context::Deadline() const { return s_->deadline; }

WakeSource& Context::Source() const { return *s_; }

DoneCallback Context::OnDone(std::function<void()> fn) const {
  // Subscribe first, then check: a cancel in between still reaches fn exactly once.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto once = [fn = std::move(fn), fired] {
    if (!fired->exchange(true)) fn();
  };
  auto id = s_->Subscribe(once);
  if (Done()) once();
  return DoneCallback(s_, id);
}

void Context::Wait() const {
  Waker w;
  auto cb = OnDone([&w] { w.Wake(); });
  while (!Done()) w.WaitUntil(std::nullopt);
}

bool Context::Sleep(Duration d) const {
  if (d <= Duration::zero()) return !Done();
  Waker w;
  auto cb = OnDone([&w] { w.Wake(); });
  auto until = SteadyNow() + d;
  while (!Done()) {
    if (!w.WaitUntil(until)) return !Done();
  }
  return false;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<detail::ContextState>();
  s->deadline = parent.Deadline();
  parent.s_->AddChild(s);
  std::weak_ptr<detail::ContextState> w = s;
  return {Context(s), [w] {
            if (auto p = w.lock()) p->Cancel(ErrCanceled());
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto pd = parent.Deadline();
  if (pd && *pd <= deadline) return WithCancel(parent);
  auto s = std::make_shared<detail::ContextState>();
  s->deadline = deadline;
  s->timed = SteadyNow() < deadline;  // set before the parent can reach it
  parent.s_->AddChild(s);
  if (!s->timed) {
    s->Cancel(ErrDeadlineExceeded());
  } else {
    detail::DeadlineTimer::Instance().Add(deadline, s);
    // Ended by its parent before the entry went in: nothing else would take it out.
    if (s->done.load()) detail::ForgetDeadline(deadline, s.get());
  }
  std::weak_ptr<detail::ContextState> w = s;
  return {Context(s), [w] {
            if (auto p = w.lock()) p->Cancel(ErrCanceled());
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, SteadyNow() + timeout);
}

}  // namespace pellora
