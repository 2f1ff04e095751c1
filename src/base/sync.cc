/*
 * Implements a coalescing wake-up flag and the wait for the first of several sources. Notify()
 * wakes subscribers only when the flag goes from false to true. WaitFirst() ties one Waker to each
 * source and to the context, then alternates between trying the cases and sleeping.
 */
#include "base/sync.h"

#include <vector>

namespace pellora {

void WakeQueue::Notify() {
  if (!pending_.exchange(true)) NotifySubscribers();
}

bool WakeQueue::TryConsume() { return pending_.exchange(false); }

bool WakeQueue::Wait(const Context& ctx) { return WaitFirst(ctx, {this}) == 0; }

int WaitFirst(const Context& ctx, std::initializer_list<WaitCase*> cases, std::optional<Duration> timeout) {
  std::optional<SteadyTime> until;
  // Fixed once, so wake-ups that find nothing to take do not extend the timeout.
  if (timeout) until = SteadyNow() + *timeout;
  Waker w;
  // Subscribe before the first check so no wake-up between check and wait is lost.
  std::vector<std::pair<WakeSource*, WakeSource::Id>> subs;
  subs.reserve(cases.size());
  for (WaitCase* c : cases) subs.emplace_back(&c->Source(), c->Source().Subscribe([&w] { w.Wake(); }));
  auto done = ctx.OnDone([&w] { w.Wake(); });
  int result = kWaitTimeout;
  while (true) {
    if (ctx.Done()) {
      result = kWaitDone;
      break;
    }
    int i = 0;
    bool got = false;
    for (WaitCase* c : cases) {
      if (c->TryConsume()) {
        result = i;
        got = true;
        break;
      }
      ++i;
    }
    if (got) break;
    if (!w.WaitUntil(until)) {
      // One last look: an event and the timeout may have met.
      result = kWaitTimeout;
      if (ctx.Done()) {
        result = kWaitDone;
      } else {
        int j = 0;
        for (WaitCase* c : cases) {
          if (c->TryConsume()) {
            result = j;
            break;
          }
          ++j;
        }
      }
      break;
    }
  }
  // The callbacks refer to the local w, so they are withdrawn before it is destroyed.
  done.Reset();
  for (auto& [src, id] : subs) src->Unsubscribe(id);
  return result;
}

}  // namespace pellora
