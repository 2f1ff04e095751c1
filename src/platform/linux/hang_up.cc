#include "platform/hang_up.h"

namespace pellora::platform {

// POLLRDHUP reports the peer's FIN without a read and without waking for ordinary data.
short HangUpPollEvents() { return POLLRDHUP; }

bool PeerHungUp(int, short revents) { return (revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0; }

}  // namespace pellora::platform
