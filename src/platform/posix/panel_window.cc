/*
 * Without a native window the controls do nothing, and a run reports a null URL before the missing
 * window.
 */
#include "platform/panel_window.h"

namespace pellora::platform {

bool PanelWindowAvailable() { return false; }
void RaisePanelWindow() {}
void ClosePanelWindow() {}

}  // namespace pellora::platform

extern "C" int RunPelloraPanel(const char* url, const char*, int, double, double) {
  if (url == nullptr) return pellora::platform::kPanelWindowNoURL;
  return pellora::platform::kPanelWindowNoWindow;
}
