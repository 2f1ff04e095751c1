#pragma once
// A desktop of the tests' own for tests of the real toolkits: an X server (Xvfb) and a private
// session bus that activates no services. Every process started here is killed and reaped when
// its owner goes out of scope, and every temporary directory is removed.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace pellora::testsupport {

// PELLORA_REQUIRE_DESKTOP=1: a missing desktop fails the test instead of skipping it.
bool DesktopRequired();

// Empty when the programs the desktop needs (Xvfb, dbus-daemon) are installed, else why not.
std::string DesktopUnavailableReason();

// Xvfb on a display number it picks itself (-displayfd), 1280 x 1024 x 24, no TCP.
class XServer {
 public:
  static Result<std::unique_ptr<XServer>> Start(Duration limit = 20s);
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  // ":<n>", the value of DISPLAY.
  const std::string& display() const;

  struct State;

 private:
  explicit XServer(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// A dbus-daemon of session type whose configuration has no service directories, listening in a
// temporary directory of its own.
class SessionBus {
 public:
  static Result<std::unique_ptr<SessionBus>> Start(Duration limit = 20s);
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  // The value of DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const;

  struct State;

 private:
  explicit SessionBus(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Both, and the environment a program under test needs to use them.
class Desktop {
 public:
  static Result<std::unique_ptr<Desktop>> Start();
  const std::string& display() const { return x_->display(); }
  const std::string& bus_address() const { return bus_->address(); }
  // "DISPLAY=...", "DBUS_SESSION_BUS_ADDRESS=...", "NO_AT_BRIDGE=1": for ProcessOptions::env_add.
  std::vector<std::string> ChildEnv() const;
  // Sets the same variables in this process, for a toolkit run in the test itself. Call it before
  // any thread that reads the environment starts.
  void ExportToProcess() const;

 private:
  std::unique_ptr<XServer> x_;
  std::unique_ptr<SessionBus> bus_;
};

// True as soon as cond holds; false when ctx ends first. Polls every `every`.
bool EventuallyUntil(const Context& ctx, const std::function<bool()>& cond, Duration every = 10ms);

}  // namespace pellora::testsupport

// Skips the current test (or fails it under PELLORA_REQUIRE_DESKTOP=1) with `reason`.
#define PELLORA_DESKTOP_MISSING(reason)                                                \
  do {                                                                                 \
    if (::pellora::testsupport::DesktopRequired()) {                                   \
      GTEST_FAIL() << "desktop required (PELLORA_REQUIRE_DESKTOP=1) but " << (reason); \
    }                                                                                  \
    GTEST_SKIP() << "no desktop: " << (reason);                                        \
  } while (0)

// Skips (or fails) the current test when Xvfb or dbus-daemon is missing. Use at the top of a
// test body or SetUp().
#define PELLORA_REQUIRE_DESKTOP()                                                            \
  do {                                                                                       \
    std::string pellora_desktop_reason = ::pellora::testsupport::DesktopUnavailableReason(); \
    if (!pellora_desktop_reason.empty()) PELLORA_DESKTOP_MISSING(pellora_desktop_reason);    \
  } while (0)
