#pragma once
// What starting a child process needs from the OS beyond POSIX. Uses nothing of ours: base
// builds on it.
#include <spawn.h>

namespace pellora::platform {

// A pipe whose ends are both close-on-exec; 0 or the errno value.
int MakeCloexecPipe(int fds[2]);

// Asks for a pipe that holds `bytes` (a writer that outpaces its reader for a moment then does
// not block); best effort, a no-op where pipes have a fixed size.
void GrowPipe(int fd, int bytes);

// Held around posix_spawn. Where a pipe's close-on-exec flag can only be set after the pipe
// exists, pipe creation excludes spawns for that moment, so no child inherits a fresh end (which
// would keep a reader from ever seeing end of file). Elsewhere it costs nothing.
class SpawnLock {
 public:
  SpawnLock();
  ~SpawnLock();
  SpawnLock(const SpawnLock&) = delete;
  SpawnLock& operator=(const SpawnLock&) = delete;
};

// Adds "close every descriptor from lowfd up" to the child's actions where the system offers
// it (a descriptor some library opened without close-on-exec then stays out too).
void AddCloseFromAction(posix_spawn_file_actions_t* fa, int lowfd);

// Spawn flags this system adds to the portable ones.
short ExtraSpawnFlags();

}  // namespace pellora::platform
