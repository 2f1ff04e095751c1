/*
 * Tables of C strings check two argument helpers: CheckPanelURL sorts a URL into absent, unusable
 * or acceptable, and PanelWindowTitle swaps an unusable title for the default. Both refuse
 * malformed UTF-8, yet a single space passes through each.
 */
#include "platform/macos/panel_window_args.h"

#include <gtest/gtest.h>

#include <string>

namespace pellora::platform {
namespace {

// kPanelWindowClosed, the zero status, here means that the URL was accepted; no window is run.
TEST(PanelWindowArgsTest, URLStatus) {
  struct Case {
    const char* url;
    PanelWindowStatus want;
  } cases[] = {
      {nullptr, kPanelWindowNoURL},
      {"", kPanelWindowBadURL},
      {"http://127.0.0.1:4545/\xff", kPanelWindowBadURL},              // never valid
      {"http://127.0.0.1:4545/\xc0\xaf", kPanelWindowBadURL},          // overlong '/'
      {"http://127.0.0.1:4545/\xed\xa0\x80", kPanelWindowBadURL},      // surrogate
      {"http://127.0.0.1:4545/\xf4\x90\x80\x80", kPanelWindowBadURL},  // above U+10FFFF
      {"http://127.0.0.1:4545/\xe2\x82", kPanelWindowBadURL},          // cut short at the end
      {"http://127.0.0.1:4545/#token=abc", kPanelWindowClosed},
      {" ", kPanelWindowClosed},  // blank is the mode's business, not the window's
      {"http://localhost/caf\xc3\xa9/\xf0\x9f\x98\x80", kPanelWindowClosed},
      {"http://localhost/\xef\xbf\xbd", kPanelWindowClosed},  // a genuine U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckPanelURL(c.url), c.want) << (c.url ? c.url : "(null)");
  }
}

// One invalid byte discards the whole title instead of being replaced: "bad \xff title" gives the
// default, while the valid pair "\xc3\x9c" comes back byte for byte.
TEST(PanelWindowArgsTest, TitleFallsBackToTheDefault) {
  struct Case {
    const char* title;
    std::string want;
  } cases[] = {
      {nullptr, "Pellora Agent"},
      {"", "Pellora Agent"},
      {"bad \xff title", "Pellora Agent"},
      {"Pellora Agent (staging)", "Pellora Agent (staging)"},
      {" ", " "},
      {"\xc3\x9c", "\xc3\x9c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PanelWindowTitle(c.title), c.want) << (c.title ? c.title : "(null)");
  }
}

}  // namespace
}  // namespace pellora::platform
