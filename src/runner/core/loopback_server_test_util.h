#pragma once
// A loopback HTTP server for client tests: records every request byte for byte and answers
// through a programmable route. Header only, so it stays out of the library.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_server.h"
#include "base/text.h"

#include <gtest/gtest.h>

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
    srv_.Handle("", "/*", [this](const ServerRequest& req, ServerResponse& res) {
      Seen s;
      s.method = req.method;
      s.target = req.target;
      s.path = req.path;
      s.headers = req.headers.All();
      s.body = req.body;
      Route route;
      {
        std::lock_guard l(mu_);
        seen_.push_back(s);
        route = route_;
      }
      Reply r = route ? route(s) : Reply{};
      res.status = r.status;
      for (const auto& [k, v] : r.headers) res.SetHeader(k, v);
      res.SetContent(r.body, "application/json");
    }, {.max_body_bytes = 64 << 20});
    EXPECT_TRUE(srv_.Listen());
    EXPECT_TRUE(srv_.Start());
  }
  ~FakeControlPlane() { (void)srv_.Shutdown(5s); }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(srv_.Port()); }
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
  HttpServer srv_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  Route route_;
};

}  // namespace pellora::runner::testutil
