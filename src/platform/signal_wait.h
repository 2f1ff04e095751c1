#pragma once
// Taking blocked process signals on a thread of our own. Uses nothing of ours: base builds on it.
#include <signal.h>

#include <chrono>

namespace pellora::platform {

// Waits up to about `timeout` for a signal of `set`, which every thread blocks, and takes it.
// Returns the signal's number, or 0 when none came.
int TakeBlockedSignal(const sigset_t& set, std::chrono::nanoseconds timeout);

}  // namespace pellora::platform
