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

struct ContextState : WakeSource, std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::optional<Error> err;
  std::atomic<bool> done{false};
  std::optional<SteadyTime> deadline;
  std::vector<std::weak_ptr<ContextState>> children;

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

// One thread fires every deadline; it holds contexts weakly so an abandoned one is not kept.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer t;
    return t;
  }
  void Add(SteadyTime when, const std::shared_ptr<ContextState>& s) {
    {
      std::lock_guard l(mu_);
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
      q_.emplace(when, s);
    }
    cv_.notify_all();
  }
  ~DeadlineTimer() {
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
      if (SteadyNow() < it->first) {
        cv_.wait_until(l, it->first);
        continue;
      }
      auto w = it->second;
      q_.erase(it);
      l.unlock();
      if (auto s = w.lock()) s->Cancel(ErrDeadlineExceeded());
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyTime, std::weak_ptr<ContextState>> q_;
  bool stop_ = false;
  std::thread thread_;
};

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
  parent.s_->AddChild(s);
  if (SteadyNow() >= deadline) {
    s->Cancel(ErrDeadlineExceeded());
  } else {
    detail::DeadlineTimer::Instance().Add(deadline, s);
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
