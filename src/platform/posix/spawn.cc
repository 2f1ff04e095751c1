#include "platform/spawn.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

namespace pellora::platform {

namespace {
std::shared_mutex& SpawnMutex() {
  static std::shared_mutex mu;
  return mu;
}
}  // namespace

// Without pipe2 the flag is set right after creating the pipe; spawns wait out that moment.
int MakeCloexecPipe(int fds[2]) {
  std::unique_lock l(SpawnMutex());
  if (::pipe(fds) != 0) return errno;
  for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  return 0;
}

SpawnLock::SpawnLock() { SpawnMutex().lock_shared(); }
SpawnLock::~SpawnLock() { SpawnMutex().unlock_shared(); }

void AddCloseFromAction(posix_spawn_file_actions_t*, int) {}

short ExtraSpawnFlags() { return 0; }

}  // namespace pellora::platform
