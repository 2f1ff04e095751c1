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

void GrowPipe(int, int) {}

SpawnLock::SpawnLock() { SpawnMutex().lock_shared(); }
SpawnLock::~SpawnLock() { SpawnMutex().unlock_shared(); }

// Where the C library offers it even without pipe2-era guarantees (glibc), use it; elsewhere a
// descriptor some library opened without close-on-exec can reach the child.
void AddCloseFromAction([[maybe_unused]] posix_spawn_file_actions_t* fa, [[maybe_unused]] int lowfd) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(fa, lowfd);
#endif
}

short ExtraSpawnFlags() { return 0; }

}  // namespace pellora::platform
