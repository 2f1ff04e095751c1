#include "platform/spawn.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace pellora::platform {

// The child gets only the descriptors its actions name (POSIX_SPAWN_CLOEXEC_DEFAULT), so the
// short window before FD_CLOEXEC is set cannot leak an end into a sibling.
int MakeCloexecPipe(int fds[2]) {
  if (::pipe(fds) != 0) return errno;
  for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  return 0;
}

void AddCloseFromAction(posix_spawn_file_actions_t*, int) {}

SpawnLock::SpawnLock() = default;
SpawnLock::~SpawnLock() = default;

short ExtraSpawnFlags() { return POSIX_SPAWN_CLOEXEC_DEFAULT; }

}  // namespace pellora::platform
