#pragma once
// A loopback TCP forwarder that can go down and come back on the same port, so that tests can
// take a server away from the agent (connections refused, open streams cut) and bring it back
// with its state intact.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace pellora::testsupport {

class TcpProxy {
 public:
  // Listens on 127.0.0.1 (a free port) and forwards every connection to 127.0.0.1:target_port.
  static Result<std::unique_ptr<TcpProxy>> Start(int target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int Port() const { return port_; }
  // Stops listening and cuts every open connection; returns once all are closed.
  void Down();
  // Listens again on the same port.
  Status Up();

 private:
  TcpProxy(int target_port, int port) : target_port_(target_port), port_(port) {}
  Status Listen();
  void AcceptLoop(int listen_fd);
  void Pump(int client_fd);

  const int target_port_;
  int port_;
  std::atomic<bool> down_{true};
  std::mutex mu_;
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
};

}  // namespace pellora::testsupport
