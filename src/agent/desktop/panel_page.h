#pragma once
// The panel page: one self-contained HTML document built into the binary.
#include <string_view>

namespace pellora::agent {

std::string_view PanelPageHTML();

}  // namespace pellora::agent
