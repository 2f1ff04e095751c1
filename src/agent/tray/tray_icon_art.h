#pragma once
// The artwork of the base tray icon, drawn in code so that the shipped PNG is reproducible.
#include "agent/tray/png_codec.h"

namespace pellora::agent {

inline constexpr int kTrayIconSide = 256;

// A white "P" in a ring on transparency, kTrayIconSide square, edges anti-aliased.
RgbaImage DrawTrayEmblem();

}  // namespace pellora::agent
