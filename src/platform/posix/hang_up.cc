#include "platform/hang_up.h"

#include <sys/socket.h>

#include <cerrno>

namespace pellora::platform {

// Without POLLRDHUP a peer's FIN shows as readable: a peek tells it from data.
short HangUpPollEvents() { return POLLIN; }

bool PeerHungUp(int fd, short revents) {
  if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  if ((revents & POLLIN) == 0) return false;
  char b;
  ssize_t n;
  do {
    n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
}

}  // namespace pellora::platform
