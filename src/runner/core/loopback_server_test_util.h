#pragma once
// A loopback HTTP server for client tests: records every request byte for byte and answers
// through a programmable route. Header only, so it stays out of the library.
#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/task_group.h"
#include "base/text.h"

namespace pellora::runner::testutil {

// One request as the server saw it.
struct Seen {
  std::string method;
  std::string target;  // raw request target, escapes and query included
  std::string path;    // decoded path
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (ToLower(k) == ToLower(name)) return v;
    }
    return "";
  }
  bool HasHeader(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (ToLower(k) == ToLower(name)) return true;
    }
    return false;
  }
};

struct Reply {
  Reply(int s = 200, std::string b = "{}", std::vector<std::pair<std::string, std::string>> h = {})
      : status(s), body(std::move(b)), headers(std::move(h)) {}
  int status;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A loopback control plane that records every request and answers through `route`.
class FakeControlPlane {
 public:
  using Route = std::function<Reply(const Seen&)>;

  FakeControlPlane() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Seen s;
      s.method = req.method;
      s.target = req.target;
      s.path = req.path;
      for (const auto& [k, v] : req.headers) {
        // cpp-httplib adds these itself.
        if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
        s.headers.emplace_back(k, v);
      }
      s.body = req.body;
      Route route;
      {
        std::lock_guard l(mu_);
        seen_.push_back(s);
        route = route_;
      }
      Reply r = route ? route(s) : Reply{};
      res.status = r.status;
      for (const auto& [k, v] : r.headers) res.set_header(k, v);
      res.set_content(r.body, "application/json");
    };
    srv_.Post(".*", handle);
    srv_.Delete(".*", handle);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    tasks_.Go("fake-cp", [this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::yield();
  }
  ~FakeControlPlane() {
    srv_.stop();
    tasks_.Wait();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void SetRoute(Route r) {
    std::lock_guard l(mu_);
    route_ = std::move(r);
  }
  std::vector<Seen> Requests() const {
    std::lock_guard l(mu_);
    return seen_;
  }
  Seen Last() const {
    auto all = Requests();
    return all.empty() ? Seen{} : all.back();
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  TaskGroup tasks_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  Route route_;
};

}  // namespace pellora::runner::testutil
