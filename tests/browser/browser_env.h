#pragma once
// What the browser tests need: node, playwright-core under tests/browser/node_modules (installed
// by scripts/install-deps.sh) and Debian's Chromium. Without them the tests skip with the reason;
// PELLORA_REQUIRE_BROWSER=1 (set by CI) turns the skip into a failure.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/process.h"

namespace pellora::testsupport {

// tests/browser in the source tree: the driver scripts and their node_modules.
inline std::string BrowserDir() { return PELLORA_BROWSER_DIR; }

inline std::string ChromiumPath() {
  const char* p = std::getenv("PELLORA_CHROMIUM");
  return p && *p ? p : "/usr/bin/chromium";
}

// Empty when the browser tests can run, else what is missing and how to get it.
inline std::string BrowserUnavailableReason() {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(ChromiumPath(), ec)) {
    return "Chromium not found at " + ChromiumPath() + " (run scripts/install-deps.sh, or set PELLORA_CHROMIUM)";
  }
  ProcessOptions node;
  node.argv = {"node", "--version"};
  node.timeout = 20s;
  if (!RunProcess(Context::Background(), node).ok()) return "node not found (run scripts/install-deps.sh)";
  if (!fs::exists(fs::path(BrowserDir()) / "node_modules" / "playwright-core" / "package.json", ec)) {
    return "playwright-core is not installed in " + BrowserDir() + "/node_modules (run scripts/install-deps.sh)";
  }
  return "";
}

inline bool BrowserRequired() {
  const char* v = std::getenv("PELLORA_REQUIRE_BROWSER");
  return v && std::string(v) == "1";
}

}  // namespace pellora::testsupport

// Skips the current test (or fails it under PELLORA_REQUIRE_BROWSER=1) when the browser is missing.
#define PELLORA_REQUIRE_BROWSER()                                                      \
  do {                                                                                 \
    if (auto why = ::pellora::testsupport::BrowserUnavailableReason(); !why.empty()) { \
      if (::pellora::testsupport::BrowserRequired()) {                                 \
        GTEST_FAIL() << "browser required (PELLORA_REQUIRE_BROWSER=1) but " << why;    \
      }                                                                                \
      GTEST_SKIP() << "no browser: " << why;                                           \
    }                                                                                  \
  } while (0)
