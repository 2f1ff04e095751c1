#pragma once
// What RunPelloraPanel decides about its arguments before any AppKit call.
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "platform/panel_window.h"

namespace pellora::platform {

inline constexpr std::string_view kPanelWindowDefaultTitle = "Pellora Agent";

inline bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto r = utf8::Decode(s, i);
    // A genuine U+FFFD takes three bytes; one byte decoded as U+FFFD is an invalid one.
    if (r.r == utf8::kRuneError && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

// kPanelWindowClosed when the URL can be used, else the status that refuses it.
inline PanelWindowStatus CheckPanelURL(const char* url) {
  if (url == nullptr) return kPanelWindowNoURL;
  std::string_view s(url);
  if (s.empty() || !IsValidUTF8(s)) return kPanelWindowBadURL;
  return kPanelWindowClosed;
}

// The given title when it is present, non-empty and valid UTF-8; else the default.
inline std::string PanelWindowTitle(const char* title) {
  if (title == nullptr || *title == '\0' || !IsValidUTF8(title)) return std::string(kPanelWindowDefaultTitle);
  return title;
}

}  // namespace pellora::platform
