#include "platform/spawn.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace pellora::platform {

// Without pipe2 the flag is set right after: a child spawned by another thread in between could
// inherit the ends, which keeps its reader from seeing end of file. Systems with pipe2 or a
// close-on-exec default replace this file.
int MakeCloexecPipe(int fds[2]) {
  if (::pipe(fds) != 0) return errno;
  for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  return 0;
}

void AddCloseFromAction(posix_spawn_file_actions_t*, int) {}

short ExtraSpawnFlags() { return 0; }

}  // namespace pellora::platform
