#include "runner/runtime/log_pipeline.h"

#include <algorithm>
#include <utility>

#include "runner/core/prometheus.h"

namespace pellora::runner {

namespace {

// A slot whose string grew far beyond the line it now holds gives the memory back, so reused
// slots cannot pin the buffer at its largest lines forever.
constexpr size_t kSlotKeepBytes = 4096;

void AssignLine(LogLine& slot, const LogLine& line) {
  slot.Time = line.Time;
  slot.Stream.assign(line.Stream);
  if (slot.Text.capacity() > kSlotKeepBytes && line.Text.size() < slot.Text.capacity() / 2) {
    std::string(line.Text).swap(slot.Text);
  } else {
    slot.Text.assign(line.Text);
  }
}

}  // namespace

// ---- LogBuffer ----

LogBuffer::LogBuffer(size_t cap, size_t max_bytes) : cap_(std::max<size_t>(cap, 1)), max_bytes_(max_bytes) {}

void LogBuffer::DropOldestLocked() {
  LogLine& old = ring_[head_];
  bytes_ -= old.Text.size();
  head_ = (head_ + 1) % ring_.size();
  --count_;
}

void LogBuffer::Append(const LogLine& line) {
  {
    std::lock_guard l(mu_);
    if (count_ == cap_) DropOldestLocked();
    if (count_ == ring_.size()) {
      // Grow: straighten the ring first so the new slot goes at the end.
      std::rotate(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(head_), ring_.end());
      head_ = 0;
      ring_.push_back(line);
    } else {
      AssignLine(ring_[(head_ + count_) % ring_.size()], line);
    }
    ++count_;
    bytes_ += line.Text.size();
    ++seq_;
    while (max_bytes_ != 0 && bytes_ > max_bytes_ && count_ > 1) {
      // Free the text outright: it is the bytes that are bounded here.
      std::string& text = ring_[head_].Text;
      DropOldestLocked();
      std::string().swap(text);
    }
  }
  NotifySubscribers();
}

void LogBuffer::Close() {
  {
    std::lock_guard l(mu_);
    done_ = true;
  }
  NotifySubscribers();
}

LogSubscription LogBuffer::CollectLocked(uint64_t offset, size_t max_lines, size_t max_bytes) const {
  LogSubscription out;
  const uint64_t oldest = seq_ - count_;
  const uint64_t first = std::max(offset, oldest);
  if (first >= seq_) {
    out.next = seq_;
    out.done = true;
    return out;
  }
  uint64_t end = seq_;
  if (max_lines != 0) end = std::min<uint64_t>(end, first + max_lines);
  out.lines.reserve(static_cast<size_t>(end - first));
  size_t bytes = 0;
  uint64_t n = first;
  for (; n < end; ++n) {
    const LogLine& line = ring_[(head_ + static_cast<size_t>(n - oldest)) % ring_.size()];
    if (max_bytes != 0 && !out.lines.empty() && bytes + line.Text.size() > max_bytes) break;
    bytes += line.Text.size();
    out.lines.push_back(line);
  }
  out.next = n;
  out.done = done_ && n == seq_;
  return out;
}

LogSubscription LogBuffer::Subscribe(uint64_t offset) { return Subscribe(Context::Background(), offset); }

LogSubscription LogBuffer::Subscribe(const Context& ctx, uint64_t offset, std::optional<Duration> max_wait,
                                     size_t max_lines, size_t max_bytes) {
  std::optional<SteadyTime> deadline;
  if (max_wait) deadline = SteadyNow() + *max_wait;
  Waker w;
  // Subscribed before the first check, so an append between check and wait is not missed.
  WakeSource::Id id = WakeSource::Subscribe([&w] { w.Wake(); });
  DoneCallback on_done = ctx.OnDone([&w] { w.Wake(); });
  LogSubscription out;
  out.next = offset;
  while (true) {
    {
      std::lock_guard l(mu_);
      if (offset < seq_ || done_) {
        out = CollectLocked(offset, max_lines, max_bytes);
        break;
      }
    }
    if (ctx.Done()) break;
    if (!w.WaitUntil(deadline)) break;
  }
  on_done.Reset();
  Unsubscribe(id);
  return out;
}

std::vector<LogLine> LogBuffer::Lines() const {
  std::lock_guard l(mu_);
  std::vector<LogLine> out;
  out.reserve(count_);
  for (size_t i = 0; i < count_; ++i) out.push_back(ring_[(head_ + i) % ring_.size()]);
  return out;
}

uint64_t LogBuffer::Seq() const {
  std::lock_guard l(mu_);
  return seq_;
}

bool LogBuffer::Done() const {
  std::lock_guard l(mu_);
  return done_;
}

// ---- LogRegistry ----

std::shared_ptr<LogBuffer> LogRegistry::Register(const std::string& attempt_id, size_t cap) {
  auto b = std::make_shared<LogBuffer>(cap);
  std::unique_lock l(mu_);
  buffers_[attempt_id] = b;
  return b;
}

std::shared_ptr<LogBuffer> LogRegistry::Get(const std::string& attempt_id) const {
  std::shared_lock l(mu_);
  auto it = buffers_.find(attempt_id);
  return it == buffers_.end() ? nullptr : it->second;
}

void LogRegistry::Remove(const std::string& attempt_id) {
  std::unique_lock l(mu_);
  buffers_.erase(attempt_id);
}

size_t LogRegistry::Size() const {
  std::shared_lock l(mu_);
  return buffers_.size();
}

// ---- LogForwarder ----

LogForwarder::LogForwarder(std::shared_ptr<LogPusher> client, std::string runner_id, std::string attempt_id,
                           LogForwarderOptions opts)
    : client_(std::move(client)),
      runner_id_(std::move(runner_id)),
      attempt_id_(std::move(attempt_id)),
      opts_(std::move(opts)) {
  tasks_.Go("log-forwarder", [this] { flusher(); });
}

LogForwarder::~LogForwarder() {
  Close();
  tasks_.Wait();
}

void LogForwarder::Append(const LogLine& line) {
  size_t n = 0;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    if (opts_.max_pending_bytes != 0 && !pending_.empty() &&
        pending_bytes_ + line.Text.size() > opts_.max_pending_bytes) {
      ++dropped_;
      return;
    }
    pending_.push_back(line);
    pending_bytes_ += line.Text.size();
    n = pending_.size();
  }
  // Once per batch: a wake-up per line past the size would let the flusher take a small rest.
  if (n == opts_.batch_size) flush_.Notify();
}

std::vector<LogLine> LogForwarder::TakeBatchLocked() {
  const size_t n = opts_.batch_size == 0 ? pending_.size() : std::min(pending_.size(), opts_.batch_size);
  std::vector<LogLine> batch;
  batch.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    pending_bytes_ -= pending_.front().Text.size();
    batch.push_back(std::move(pending_.front()));
    pending_.pop_front();
  }
  return batch;
}

void LogForwarder::flusher() {
  const Duration interval = opts_.flush_interval > Duration::zero() ? opts_.flush_interval : Duration(500ms);
  SteadyTime next_tick = SteadyNow() + interval;
  const Context bg = Context::Background();
  bool full_batch_waiting = false;
  while (true) {
    const SteadyTime now = SteadyNow();
    // A full batch left behind by the last push goes out at once: one request per backlog would
    // be unbounded in size and outlast its timeout.
    if (!full_batch_waiting &&
        WaitFirst(bg, {&flush_}, next_tick > now ? next_tick - now : Duration::zero()) == kWaitTimeout) {
      // Like a ticker: ticks missed while a push ran are not made up.
      const SteadyTime after = SteadyNow();
      while (next_tick <= after) next_tick += interval;
    }
    std::vector<LogLine> batch;
    uint64_t dropped = 0;
    {
      std::lock_guard l(mu_);
      if (closed_) break;
      batch = TakeBatchLocked();
      full_batch_waiting = opts_.batch_size != 0 && pending_.size() >= opts_.batch_size;
      dropped = std::exchange(dropped_, 0);
    }
    if (dropped != 0) {
      opts_.log.Warn("log forwarder dropped lines", {{"attempt_id", attempt_id_}, {"lines", dropped}});
    }
    if (!batch.empty()) push(std::move(batch), false);
  }
}

bool LogForwarder::push(std::vector<LogLine> batch, bool done) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), opts_.push_timeout);
  CancelOnExit guard(cancel);
  Status st = client_->PushLogLines(ctx, runner_id_, attempt_id_, batch, done);
  if (st) {
    uint64_t bytes = 0;
    for (const auto& line : batch) bytes += line.Text.size();
    CountAdd(ProcessCounters().logLinesForwarded, batch.size());
    CountAdd(ProcessCounters().logBytesForwarded, bytes);
    return true;
  }
  if (done) {
    opts_.log.Warn("log forwarder final flush failed", {{"attempt_id", attempt_id_}, {"err", st.error()}});
  } else {
    opts_.log.Warn("log forwarder flush failed",
                   {{"attempt_id", attempt_id_}, {"lines", batch.size()}, {"err", st.error()}});
  }
  return false;
}

void LogForwarder::Close() {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // The flusher ends after its push in flight, so the done push is the last one sent.
  flush_.Notify();
  tasks_.Wait();
  uint64_t dropped = 0;
  {
    std::lock_guard l(mu_);
    dropped = std::exchange(dropped_, 0);
  }
  if (dropped != 0) {
    opts_.log.Warn("log forwarder dropped lines", {{"attempt_id", attempt_id_}, {"lines", dropped}});
  }
  while (true) {
    std::vector<LogLine> batch;
    bool last = false;
    {
      std::lock_guard l(mu_);
      batch = TakeBatchLocked();
      last = pending_.empty();
    }
    if (last) {
      push(std::move(batch), true);
      break;
    }
    if (!push(std::move(batch), false)) {
      // One failed batch: the rest would likely wait out a timeout each. The stream ends without
      // them; the log flush carries the whole log.
      std::lock_guard l(mu_);
      pending_.clear();
      pending_bytes_ = 0;
    }
  }
}

std::shared_ptr<LogForwarder> NewLogForwarder(std::shared_ptr<LogPusher> client, std::string runner_id,
                                              std::string attempt_id, LogForwarderOptions opts) {
  return std::make_shared<LogForwarder>(std::move(client), std::move(runner_id), std::move(attempt_id),
                                        std::move(opts));
}

std::shared_ptr<LogForwarder> NewLogForwarder(LogPusher& client, std::string runner_id, std::string attempt_id,
                                              LogForwarderOptions opts) {
  // Not owned: the caller keeps the pusher alive until Close.
  std::shared_ptr<LogPusher> ref(std::shared_ptr<void>{}, &client);
  return NewLogForwarder(std::move(ref), std::move(runner_id), std::move(attempt_id), std::move(opts));
}

}  // namespace pellora::runner
