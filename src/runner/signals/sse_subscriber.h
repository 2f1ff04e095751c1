#pragma once
// Work signals and attempt cancels from the control plane's server-sent-event stream.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "runner/core/config.h"
#include "runner/signals/subscriber.h"

namespace pellora::runner {

struct SSESignalSubscriberOptions {
  Duration InitialBackoff = 1s;
  Duration MaxBackoff = 300s;
  Duration InstantThreshold = 2s;        // a connection shorter than this failed "at once"
  Duration ConnectedWindow = 10s;        // Health().Connected
  Duration ResponseHeaderTimeout = 10s;  // the only limit of a connection
  size_t MaxLineBytes = 64 * 1024;
  const Clock* clock = &SystemClock::Instance();
  Logger logger = DefaultLogger();
};

// Splits an event stream into lines as its bytes arrive, in chunks of any size: a line ends at LF
// and a CR before it is dropped. A line longer than the limit (its LF counted) fails the stream.
class SSELineSplitter {
 public:
  explicit SSELineSplitter(size_t maxLineBytes) : max_line_bytes_(maxLineBytes < 2 ? 2 : maxLineBytes) {}

  // Calls onLine for every line the chunk completes; "line too long" once one outgrows the limit.
  Status Feed(std::string_view chunk, const std::function<void(std::string_view)>& onLine);
  // At the end of the stream: the last line when it had no LF.
  void Finish(const std::function<void(std::string_view)>& onLine);

 private:
  size_t max_line_bytes_;
  std::string buf_;  // bytes after the last complete line
};

// One line read against the event name so far (`event`, carried from line to line): a comment or
// a data line is a receipt; a data line completes an event and clears the name, as an empty
// line does.
struct SSELine {
  bool receipt = false;
  bool has_data = false;
  std::string event;      // the completed event's name, when has_data
  std::string_view data;  // points into the line
};
SSELine ReadSSELine(std::string_view line, std::string& event);

// The "attempt_canceled" event's data: {"attemptId": "...", "reason": "..."}.
struct SSECancelEvent {
  std::string attempt_id;  // trimmed
  std::string reason;
};
Result<SSECancelEvent> DecodeSSECancelEvent(std::string_view data);

class SSESignalSubscriber final : public SignalSubscriber {
 public:
  // cfg: the work loop's copy with WorkSignalSSERunnerID set to the registered runner id.
  // tokenProvider: the current control-plane token at each connection; may be empty.
  SSESignalSubscriber(Config cfg, std::function<std::string()> tokenProvider,
                      SSESignalSubscriberOptions opts = {});

  Status Close() override;
  SignalHealth Health() const override;
  // Reconnects for ever; returns the context's error when ctx ends.
  Status Run(const Context& ctx) override;
  void UnwatchAttempt(const std::string& attemptID) override;
  CancelQueue WatchAttempt(const std::string& attemptID) override;
  WakeQueue& WorkAvailableCh() override { return workCh_; }

  std::string buildURL() const;
  bool shouldAcceptWorkSignal(std::string_view data) const;

  uint64_t WorkReceived() const { return workReceived_.load(); }
  uint64_t CancelReceived() const { return cancelReceived_.load(); }

 private:
  // One connection until it ends; always an error (the context's when ctx ended).
  Error ConnectAndReceive(const Context& ctx);
  void HandleLine(std::string_view line, std::string& event);
  void HandleCancelEvent(std::string_view data);
  void MarkReceipt() { lastReceivedAt_.Mark(opts_.clock->Now()); }

  Config cfg_;
  std::function<std::string()> tokenProvider_;
  SSESignalSubscriberOptions opts_;
  WakeQueue workCh_;
  AttemptCancelRouter cancelRouter_;
  std::atomic<uint64_t> workReceived_{0};
  std::atomic<uint64_t> cancelReceived_{0};
  std::atomic<uint64_t> reconnects_{0};
  std::atomic<int64_t> consecutiveInstant_{0};
  ReceiptClock lastReceivedAt_;
};

}  // namespace pellora::runner
