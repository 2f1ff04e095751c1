#pragma once
// Noticing that the peer of a connected socket has hung up, while nobody reads from it.
#include <poll.h>

namespace pellora::platform {

// The poll() events to ask for on a socket watched for a hang-up.
short HangUpPollEvents();
// Whether poll() reporting `revents` on fd means the peer has closed or the socket failed.
// Data waiting to be read is not a hang-up (and keeps fd readable: the caller must not spin).
bool PeerHungUp(int fd, short revents);

}  // namespace pellora::platform
