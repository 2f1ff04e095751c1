#pragma once
// The contract every work-signal transport implements, and the cancel router they share.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"

namespace pellora::runner {

inline constexpr const char* kCancelSignal = "CANCELED";

struct SignalHealth {
  bool Connected = false;
  std::string Driver;
  SysTime LastReceivedAt{};  // zero time when nothing was received yet
  uint64_t ReconnectCount = 0;
};
// {"connected","driver","lastReceivedAt" (RFC 3339, millisecond precision, local zone),"reconnectCount"}
OrderedJson SignalHealthJson(const SignalHealth& h);

// A cancel queue: capacity 1, carries "CANCELED".
using CancelQueue = std::shared_ptr<Chan<std::string>>;

class SignalSubscriber {
 public:
  virtual ~SignalSubscriber() = default;
  virtual Status Close() = 0;
  virtual SignalHealth Health() const = 0;
  virtual Status Run(const Context& ctx) = 0;
  virtual void UnwatchAttempt(const std::string& attemptID) = 0;
  virtual CancelQueue WatchAttempt(const std::string& attemptID) = 0;
  // The capacity-1 work-available queue.
  virtual WakeQueue& WorkAvailableCh() = 0;
};

class AttemptCancelRouter {
 public:
  explicit AttemptCancelRouter(Logger logger = DefaultLogger()) : logger_(std::move(logger)) {}
  CancelQueue watchAttempt(const std::string& attemptID);
  void unwatchAttempt(const std::string& attemptID);
  // Whether the attempt is watched; offers "CANCELED" without blocking.
  bool routeCancel(const std::string& attemptID);

 private:
  Logger logger_;
  std::mutex mu_;
  std::map<std::string, CancelQueue> watched_;
};

// Last-receipt time as whole milliseconds since the epoch, 0 for never; readable without a lock.
class ReceiptClock {
 public:
  void Mark(SysTime now);
  SysTime Last() const;
  // Received less than `window` before now.
  bool Within(SysTime now, Duration window) const;

 private:
  std::atomic<int64_t> ms_{0};
};

struct AttemptCanceledMessage {
  std::string MessageType;
  std::string AttemptID;
  std::string RunnerID;
  std::string Reason;
  std::string PublishedAt;
};
// Decodes the cancel document; fields of the wrong type are an error.
Result<AttemptCanceledMessage> ParseAttemptCanceledMessage(std::string_view data);

}  // namespace pellora::runner
