#pragma once
// Taking blocked process signals on a thread of our own. Uses nothing of ours: base builds on it.
#include <signal.h>

#include <chrono>

namespace pellora::platform {

// Waits up to about `timeout` for a signal of `set`, which every thread blocks, and takes it.
// Returns the signal's number, or 0 when none came.
int TakeBlockedSignal(const sigset_t& set, std::chrono::nanoseconds timeout);
// Waits for a signal of `set` with no time limit and takes it, without waking up meanwhile.
// Another thread ends the wait by sending this thread one of the set's signals (pthread_kill).
int TakeBlockedSignal(const sigset_t& set);

}  // namespace pellora::platform
