#pragma once
// The panel page: the agent's dashboard as one self-contained HTML document (inline style and
// script, nothing loaded from elsewhere), served by the panel API server at "/" and "/panel".
#include <string_view>

namespace pellora::agent {

// The page's bytes, built into the program from panel_page.html beside this file.
std::string_view PanelPageHTML();

}  // namespace pellora::agent
