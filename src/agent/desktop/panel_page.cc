#include "agent/desktop/panel_page.h"

namespace pellora::agent {

// A stand-in until the page itself lands.
std::string_view PanelPageHTML() {
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Pellora Agent</title></head>"
         "<body><p>Pellora Agent</p></body></html>\n";
}

}  // namespace pellora::agent
