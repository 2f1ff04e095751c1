#pragma once
// The native panel window: a fixed-size floating window holding a web view that shows the panel
// page. It runs on the process's initial thread and returns when the window is closed.

namespace pellora::platform {

// Status of RunPelloraPanel.
enum PanelWindowStatus : int {
  kPanelWindowClosed = 0,       // the event loop ran and returned
  kPanelWindowNoURL = 1,        // no URL string was given
  kPanelWindowBadURL = 2,       // empty or not valid UTF-8
  kPanelWindowNoWindow = 3,     // creating the window failed
  kPanelWindowNoWebView = 4,    // creating the web view failed
  kPanelWindowURLNotParsed = 5  // the URL failed to parse
};

// False where this build has no native window (RunPelloraPanel then answers kPanelWindowNoWindow).
bool PanelWindowAvailable();

// Brings the open window to the front; any thread, a no-op while none is open.
void RaisePanelWindow();
// Ends the window's event loop as its close button does (RunPelloraPanel returns
// kPanelWindowClosed); any thread. Asked before the loop runs, it ends the loop as it starts.
void ClosePanelWindow();

}  // namespace pellora::platform

// `title` may be null or empty ("Pellora Agent"); sizes are in points.
extern "C" int RunPelloraPanel(const char* url, const char* title, int floating, double width, double height);
