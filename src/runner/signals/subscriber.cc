/*
 * Reports signal health as JSON, routes cancel signals to watched attempts, remembers the last
 * receipt and decodes cancel messages. Watching, unwatching and routing meet in one mutex-guarded
 * map keyed by the trimmed attempt ID, so a cancel reaches an attempt only after it was watched.
 * The receipt clock is separate and lock-free: a single atomic count of milliseconds.
 */
#include "runner/signals/subscriber.h"

#include <ctime>

#include "base/text.h"

namespace pellora::runner {

namespace {

// RFC 3339 in the local zone with millisecond precision, trailing zeros of the fraction dropped.
std::string LocalMillis(SysTime t) {
  // The cast cuts off what is below a millisecond: 5.1209 s becomes 5.120 s, printed with the
  // fraction .12.
  auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(t);
  return FormatRFC3339NanoLocal(std::chrono::time_point_cast<Duration>(ms));
}

}  // namespace

OrderedJson SignalHealthJson(const SignalHealth& h) {
  OrderedJson j;
  j["connected"] = h.Connected;
  j["driver"] = h.Driver;
  j["lastReceivedAt"] = h.LastReceivedAt == SysTime{} ? std::string("0001-01-01T00:00:00Z") : LocalMillis(h.LastReceivedAt);
  j["reconnectCount"] = h.ReconnectCount;
  return j;
}

CancelQueue AttemptCancelRouter::watchAttempt(const std::string& attemptID) {
  std::string id(TrimSpace(attemptID));
  auto q = std::make_shared<Chan<std::string>>(1);
  std::lock_guard l(mu_);
  // Watching an ID again replaces its queue; the earlier holder keeps a queue that gets no further
  // signals.
  watched_[id] = q;
  return q;
}

void AttemptCancelRouter::unwatchAttempt(const std::string& attemptID) {
  std::string id(TrimSpace(attemptID));
  std::lock_guard l(mu_);
  watched_.erase(id);
}

bool AttemptCancelRouter::routeCancel(const std::string& attemptID) {
  std::string id(TrimSpace(attemptID));
  CancelQueue q;
  {
    std::lock_guard l(mu_);
    auto it = watched_.find(id);
    // Copying the shared pointer keeps the queue alive if the attempt is unwatched before the send
    // below.
    if (it != watched_.end()) q = it->second;
  }
  if (!q) {
    logger_.Debug("cancel router: ignoring cancel for unwatched attempt", {{"attempt_id", id}});
    return false;
  }
  // A full queue already holds a cancel, so a failed send loses nothing and the result is still
  // true.
  if (q->TrySend(kCancelSignal)) {
    logger_.Debug("cancel router: delivered cancel signal", {{"attempt_id", id}});
  }
  return true;
}

void ReceiptClock::Mark(SysTime now) {
  ms_.store(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

SysTime ReceiptClock::Last() const {
  int64_t ms = ms_.load();
  if (ms == 0) return SysTime{};
  return SysTime(std::chrono::milliseconds(ms));
}

bool ReceiptClock::Within(SysTime now, Duration window) const {
  int64_t ms = ms_.load();
  if (ms == 0) return false;
  return now - SysTime(std::chrono::milliseconds(ms)) < window;
}

Result<AttemptCanceledMessage> ParseAttemptCanceledMessage(std::string_view data) {
  auto j = ParseJson(data);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("cancel message is not a JSON object");
  AttemptCanceledMessage m;
  const std::pair<const char*, std::string*> fields[] = {{"messageType", &m.MessageType},
                                                         {"attemptId", &m.AttemptID},
                                                         {"runnerId", &m.RunnerID},
                                                         {"reason", &m.Reason},
                                                         {"publishedAt", &m.PublishedAt}};
  for (auto [key, dst] : fields) {
    auto v = JsonOptString(*j, key);
    // A missing field becomes an empty string, not an error.
    if (!v) return Fail(v.error());
    *dst = v->value_or("");
  }
  return m;
}

}  // namespace pellora::runner
