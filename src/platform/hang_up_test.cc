#include "platform/hang_up.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace pellora::platform {
namespace {

// A connected loopback TCP pair: `watched` is the server side, `peer` the client.
struct Pair {
  int watched = -1;
  int peer = -1;
  Pair() {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(l, 1), 0);
    EXPECT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
    peer = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    watched = ::accept(l, nullptr, nullptr);
    ::close(l);
  }
  ~Pair() {
    if (watched >= 0) ::close(watched);
    if (peer >= 0) ::close(peer);
  }
  // poll()'s answer for `watched`, 0 when nothing within the wait.
  short Poll(int ms) const {
    pollfd p{watched, HangUpPollEvents(), 0};
    return ::poll(&p, 1, ms) > 0 ? p.revents : 0;
  }
};

TEST(HangUp, IdleConnectionIsNotReported) {
  Pair p;
  EXPECT_EQ(p.Poll(0), 0);
}

TEST(HangUp, DataFromThePeerIsNotAHangUp) {
  Pair p;
  ASSERT_EQ(::send(p.peer, "x", 1, 0), 1);
  short ev = p.Poll(2000);
  // Native detection does not wake for data at all; the portable one wakes and tells it apart.
  if (ev != 0) {
    EXPECT_FALSE(PeerHungUp(p.watched, ev));
  }
  char b;
  EXPECT_EQ(::recv(p.watched, &b, 1, MSG_PEEK), 1) << "the data stays for its reader";
}

TEST(HangUp, PeerCloseIsReported) {
  for (bool reset : {false, true}) {
    Pair p;
    if (reset) {
      linger lg{1, 0};  // close with RST instead of FIN
      ::setsockopt(p.peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    ::close(p.peer);
    p.peer = -1;
    short ev = p.Poll(2000);
    ASSERT_NE(ev, 0) << "reset=" << reset;
    EXPECT_TRUE(PeerHungUp(p.watched, ev)) << "reset=" << reset;
  }
}

}  // namespace
}  // namespace pellora::platform
