#include "agent/panel/panel_page.h"

namespace pellora::agent {
namespace {

// The build turns panel_page.html into raw string literals (cmake/EmbedText.cmake).
constexpr char kPanelPage[] =
#include "agent/panel/panel_page_html.inc"
    ;

}  // namespace

std::string_view PanelPageHTML() { return {kPanelPage, sizeof(kPanelPage) - 1}; }

}  // namespace pellora::agent
