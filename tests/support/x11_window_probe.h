#pragma once
// Reads top-level windows back from an X server the way a window manager sees them (title, size,
// size hints, position, stacking order, pixels) and sends what a close button sends. For tests
// and benchmarks of the native window; they link Xlib themselves.
//
// Include it after every other header: Xlib's macros (Bool, None, Success, ...) would rewrite
// what follows them.
#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace pellora::testsupport {

struct RGB {
  unsigned r, g, b;
};

class XWindowProbe {
 public:
  // Windows come and go while they are read (the toolkit's helper windows): an error about one
  // that is gone makes that read come back empty, where Xlib's own handler would end the process.
  explicit XWindowProbe(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XWindowProbe() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  XWindowProbe(const XWindowProbe&) = delete;
  XWindowProbe& operator=(const XWindowProbe&) = delete;
  Display* d() const { return d_; }

  // Top-level windows in stacking order, bottom first.
  std::vector<Window> TopLevels() const {
    Window root_ret, parent;
    Window* children = nullptr;
    unsigned n = 0;
    std::vector<Window> out;
    if (XQueryTree(d_, DefaultRootWindow(d_), &root_ret, &parent, &children, &n) != 0) {
      out.assign(children, children + n);
    }
    if (children != nullptr) XFree(children);
    return out;
  }

  std::optional<long> Cardinal(Window w, const char* name) const {
    auto bytes = Property(w, name, XA_CARDINAL);
    if (bytes.size() < sizeof(long)) return std::nullopt;
    long v;
    std::memcpy(&v, bytes.data(), sizeof v);
    return v;
  }
  std::string NetWMName(Window w) const {
    auto bytes = Property(w, "_NET_WM_NAME", XInternAtom(d_, "UTF8_STRING", False));
    return std::string(bytes.begin(), bytes.end());
  }
  std::string WMName(Window w) const {
    char* name = nullptr;
    std::string out;
    if (XFetchName(d_, w, &name) != 0 && name != nullptr) out = name;
    if (name != nullptr) XFree(name);
    return out;
  }
  XWindowAttributes Attributes(Window w) const {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d_, w, &a) == 0) a = XWindowAttributes{};  // gone: unmapped, no size
    return a;
  }
  // Where the window's top left corner is on the screen.
  std::pair<int, int> ScreenPosition(Window w) const {
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
    return {x, y};
  }
  std::pair<int, int> ScreenSize() const {
    return {DisplayWidth(d_, DefaultScreen(d_)), DisplayHeight(d_, DefaultScreen(d_))};
  }

  // The shown window of that process that is larger than a toolkit's hidden helper windows.
  std::optional<Window> ShownWindowOf(pid_t pid) const {
    for (Window w : TopLevels()) {
      auto a = Attributes(w);
      if (a.map_state == IsViewable && a.width > 100 && Cardinal(w, "_NET_WM_PID") == pid) return w;
    }
    return std::nullopt;
  }
  std::vector<Window> ShownWindowsTitled(const std::string& title) const {
    std::vector<Window> out;
    for (Window w : TopLevels()) {
      if (Attributes(w).map_state == IsViewable && NetWMName(w) == title) out.push_back(w);
    }
    return out;
  }

  // Share of the window's pixels (every 8th in both directions) within 8 of the colour.
  double ColourShare(Window w, RGB want) const {
    auto a = Attributes(w);
    XImage* img = XGetImage(d_, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (img == nullptr) return 0;
    long hits = 0, all = 0;
    auto near = [](unsigned long v, unsigned c) { return v + 8 >= c && v <= c + 8; };
    for (int y = 0; y < a.height; y += 8) {
      for (int x = 0; x < a.width; x += 8) {
        unsigned long p = XGetPixel(img, x, y);
        if (near((p >> 16) & 0xff, want.r) && near((p >> 8) & 0xff, want.g) && near(p & 0xff, want.b)) ++hits;
        ++all;
      }
    }
    XDestroyImage(img);
    return all == 0 ? 0 : static_cast<double>(hits) / static_cast<double>(all);
  }

  // What a window manager's close button sends.
  void SendDelete(Window w) const {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &ev);
    XFlush(d_);
  }

  // A plain window of the caller's own over the whole screen, on top; XDestroyWindow ends it.
  Window Cover() const {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    auto [w, h] = ScreenSize();
    Window c = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                             CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &attrs);
    XMapRaised(d_, c);
    XSync(d_, False);
    return c;
  }
  bool IsAbove(Window upper, Window lower) const {
    auto order = TopLevels();
    auto u = std::find(order.begin(), order.end(), upper);
    auto l = std::find(order.begin(), order.end(), lower);
    return u != order.end() && l != order.end() && u > l;
  }

 private:
  std::vector<unsigned char> Property(Window w, const char* name, Atom type) const {
    Atom actual;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned char> out;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, name, False), 0, 1024, False, type, &actual, &format, &n, &after,
                           &data) == Success &&
        data != nullptr && actual == type) {
      out.assign(data, data + n * (format == 32 ? sizeof(long) : static_cast<unsigned long>(format) / 8));
    }
    if (data != nullptr) XFree(data);
    return out;
  }

  Display* d_;
};

}  // namespace pellora::testsupport
