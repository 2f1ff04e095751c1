#include "platform/spawn.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace pellora::platform {

int MakeCloexecPipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno; }

// Above /proc/sys/fs/pipe-max-size (1 MiB by default) an unprivileged call fails: the pipe keeps
// its size.
void GrowPipe(int fd, int bytes) { (void)::fcntl(fd, F_SETPIPE_SZ, bytes); }

void AddCloseFromAction([[maybe_unused]] posix_spawn_file_actions_t* fa, [[maybe_unused]] int lowfd) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(fa, lowfd);
#endif
}

SpawnLock::SpawnLock() = default;
SpawnLock::~SpawnLock() = default;

short ExtraSpawnFlags() { return 0; }

}  // namespace pellora::platform
