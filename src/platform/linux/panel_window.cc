// The panel window on GTK 3 and WebKitGTK. GTK is not thread-safe: everything here runs on the
// thread that called RunPelloraPanel, and other threads only queue idle callbacks to its loop.
#include "platform/panel_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>

namespace pellora::platform {
namespace {

constexpr const char* kDefaultTitle = "Pellora Agent";

// Touched on the window's thread only.
GtkWidget* g_window = nullptr;
GMainLoop* g_loop = nullptr;
bool g_close_asked = false;

gboolean RaiseOnLoop(gpointer) {
  if (g_window != nullptr) gtk_window_present(GTK_WINDOW(g_window));
  return G_SOURCE_REMOVE;
}

gboolean CloseOnLoop(gpointer) {
  g_close_asked = true;
  if (g_loop != nullptr) g_main_loop_quit(g_loop);
  return G_SOURCE_REMOVE;
}

// The close button: the loop ends and the window goes once RunPelloraPanel has left it.
gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer) {
  if (g_loop != nullptr) g_main_loop_quit(g_loop);
  return TRUE;
}

// Whole pixels within what X can show; a size that is no number gives the smallest window.
int PixelSize(double points) {
  if (!(points >= 1)) return 1;
  return static_cast<int>(std::lround(std::fmin(points, 32767)));
}

// An absolute URI by the generic syntax, as a web view can load it.
bool ParsesAsURL(const char* url) {
  GUri* uri = g_uri_parse(url, G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return false;
  const char* scheme = g_uri_get_scheme(uri);
  const bool ok = scheme != nullptr && *scheme != '\0';
  g_uri_unref(uri);
  return ok;
}

}  // namespace

bool PanelWindowAvailable() { return true; }

void RaisePanelWindow() { g_idle_add(RaiseOnLoop, nullptr); }

void ClosePanelWindow() { g_idle_add(CloseOnLoop, nullptr); }

}  // namespace pellora::platform

extern "C" int RunPelloraPanel(const char* url, const char* title, int floating, double width, double height) {
  using namespace pellora::platform;
  if (url == nullptr) return kPanelWindowNoURL;
  if (*url == '\0' || !g_utf8_validate(url, -1, nullptr)) return kPanelWindowBadURL;
  g_close_asked = false;

  if (!gtk_init_check(nullptr, nullptr)) return kPanelWindowNoWindow;  // no display
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) return kPanelWindowNoWindow;
  gchar* shown_title = g_utf8_make_valid(title != nullptr && *title != '\0' ? title : kDefaultTitle, -1);
  gtk_window_set_title(GTK_WINDOW(window), shown_title);
  g_free(shown_title);

  // Fixed size: minimum and maximum are the size itself.
  const int w = PixelSize(width);
  const int h = PixelSize(height);
  GdkGeometry geometry{};
  geometry.min_width = geometry.max_width = w;
  geometry.min_height = geometry.max_height = h;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_set_default_size(GTK_WINDOW(window), w, h);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  if (floating != 0) {
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_UTILITY);
  }
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

  GtkWidget* view = webkit_web_view_new();
  if (view == nullptr) {
    gtk_widget_destroy(window);
    return kPanelWindowNoWebView;
  }
  // A window that is not resizable takes the size its content asks for.
  gtk_widget_set_size_request(view, w, h);
  gtk_container_add(GTK_CONTAINER(window), view);

  if (!ParsesAsURL(url)) {
    gtk_widget_destroy(window);
    return kPanelWindowURLNotParsed;
  }
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);

  g_signal_connect(window, "delete-event", G_CALLBACK(OnDeleteEvent), nullptr);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));

  g_window = window;
  g_loop = g_main_loop_new(nullptr, FALSE);
  if (!g_close_asked) g_main_loop_run(g_loop);
  g_main_loop_unref(g_loop);
  g_loop = nullptr;
  g_window = nullptr;
  gtk_widget_destroy(window);
  return kPanelWindowClosed;
}
