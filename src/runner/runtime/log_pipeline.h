#pragma once
// An attempt's live log: a bounded buffer that local viewers follow, a registry of buffers by
// attempt, and a forwarder that pushes batches of lines to the control plane.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "base/wake.h"
#include "runner/core/client.h"
#include "runner/core/log_line.h"

namespace pellora::runner {

// Lines kept per attempt.
inline constexpr size_t kAttemptLogBufferCap = 10000;
// Bytes of line text kept per buffer, whatever the line count: 10000 lines of 1 MiB would be
// 10 GiB. The oldest lines go first.
inline constexpr size_t kLogBufferMaxBytes = 16u << 20;

// One Subscribe answer: the lines from the asked offset (or the oldest retained one) to the newest,
// the offset to ask next, and whether the log is complete. A viewer delivers `lines` before it
// stops on `done`.
struct LogSubscription {
  std::vector<LogLine> lines;
  uint64_t next = 0;
  bool done = false;
};

class LogBuffer : private WakeSource {
 public:
  // cap: most lines retained (at least 1); max_bytes: most text bytes retained (0: no byte bound).
  explicit LogBuffer(size_t cap, size_t max_bytes = kLogBufferMaxBytes);
  LogBuffer(const LogBuffer&) = delete;
  LogBuffer& operator=(const LogBuffer&) = delete;

  void Append(const LogLine& line);
  // Marks the log complete; wakes every viewer.
  void Close();

  // Blocks until a line with sequence number >= offset exists or the buffer is done.
  LogSubscription Subscribe(uint64_t offset);
  // The same, but also returns when ctx ends or max_wait passes: then no lines, next == offset and
  // done false, so a viewer can send a keep-alive or notice its client left, and ask again.
  // A non-zero limit bounds one answer to that many lines and about that many text bytes (at
  // least one line): next then follows the last line returned, and done comes only with the
  // newest line, so a viewer takes a long backlog slice by slice without copying all of it.
  LogSubscription Subscribe(const Context& ctx, uint64_t offset, std::optional<Duration> max_wait = std::nullopt,
                            size_t max_lines = 0, size_t max_bytes = 0);

  // A copy of the retained lines, oldest first.
  std::vector<LogLine> Lines() const;
  uint64_t Seq() const;
  bool Done() const;
  size_t Cap() const { return cap_; }

 private:
  // Caller holds mu_.
  void DropOldestLocked();
  LogSubscription CollectLocked(uint64_t offset, size_t max_lines, size_t max_bytes) const;

  const size_t cap_;
  const size_t max_bytes_;
  mutable std::mutex mu_;
  // A ring of up to cap_ slots; slots are reused so a full buffer appends without allocating
  // once its slots have grown to the line length.
  std::vector<LogLine> ring_;
  size_t head_ = 0;   // slot of the oldest retained line
  size_t count_ = 0;  // retained lines
  size_t bytes_ = 0;  // text bytes retained
  uint64_t seq_ = 0;
  bool done_ = false;
};

// The attempt log buffers by attempt id; shared by lease tasks and log viewers, for the life of the
// agent.
class LogRegistry {
 public:
  // A new empty buffer under attempt_id, replacing any earlier one of that id. cap < 1 counts as 1.
  std::shared_ptr<LogBuffer> Register(const std::string& attempt_id, size_t cap = kAttemptLogBufferCap);
  std::shared_ptr<LogBuffer> Get(const std::string& attempt_id) const;
  // Forgets the buffer; holders keep a usable one.
  void Remove(const std::string& attempt_id);
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<LogBuffer>> buffers_;
};

struct LogForwarderOptions {
  size_t batch_size = 100;
  Duration flush_interval = 500ms;
  Duration push_timeout = 5s;
  // Pending text beyond this is dropped (and logged) until the flusher catches up, so a slow
  // control plane cannot make the agent hold an unbounded backlog. The final log flush carries
  // the whole log anyway.
  size_t max_pending_bytes = 16u << 20;
  Logger log = DefaultLogger();
};

// Pushes an attempt's lines in batches of at most batch_size lines: a batch when batch_size lines
// are pending (a backlog goes out batch after batch), and at every flush_interval tick while any
// are pending; Close sends the rest, the last push with the done flag. Failed pushes are logged
// and not retried.
class LogForwarder {
 public:
  LogForwarder(std::shared_ptr<LogPusher> client, std::string runner_id, std::string attempt_id,
               LogForwarderOptions opts);
  ~LogForwarder();  // Close()
  LogForwarder(const LogForwarder&) = delete;
  LogForwarder& operator=(const LogForwarder&) = delete;

  // Queues the line; never waits for the network. Dropped after Close.
  void Append(const LogLine& line);
  // Final push (possibly empty) with done true, then ends the flusher. Later calls return at once.
  void Close();

 private:
  void flusher();
  // Up to one batch from the front of pending_; mu_ held.
  std::vector<LogLine> TakeBatchLocked();
  bool push(std::vector<LogLine> batch, bool done);  // false when the push failed

  std::shared_ptr<LogPusher> client_;
  const std::string runner_id_;
  const std::string attempt_id_;
  const LogForwarderOptions opts_;
  std::mutex mu_;
  std::deque<LogLine> pending_;
  size_t pending_bytes_ = 0;
  uint64_t dropped_ = 0;  // lines dropped since the last batch
  bool closed_ = false;
  WakeQueue flush_;
  TaskGroup tasks_;
};

// Starts the forwarder's flusher. The pusher must stay usable until Close returns (the shared_ptr
// form keeps it alive).
std::shared_ptr<LogForwarder> NewLogForwarder(std::shared_ptr<LogPusher> client, std::string runner_id,
                                              std::string attempt_id, LogForwarderOptions opts = {});
std::shared_ptr<LogForwarder> NewLogForwarder(LogPusher& client, std::string runner_id, std::string attempt_id,
                                              LogForwarderOptions opts = {});

}  // namespace pellora::runner
