// A bare AppIndicator program with the tray's menu (titles and structure only, no agent behind
// it) that idles in gtk_main: the reference the tray's idle footprint is measured against. Quit
// with the menu's last item, SIGINT or SIGTERM.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

// Appends a labelled item and returns it; the menu owns it, so callers must not free it.
// Visibility is set here explicitly, and the no-show-all flag keeps a later gtk_widget_show_all on
// the menu from revealing a hidden item.
GtkWidget* Add(GtkWidget* menu, const char* title, bool enabled = true, bool visible = true) {
  GtkWidget* item = gtk_menu_item_new_with_label(title);
  gtk_widget_set_sensitive(item, enabled);
  gtk_widget_set_no_show_all(item, TRUE);
  gtk_widget_set_visible(item, visible);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void AddCheck(GtkWidget* menu, const char* title, bool checked) {
  GtkWidget* item = gtk_check_menu_item_new_with_label(title);
  // The state is set before any handler is connected, so the "toggled" signal this may emit has no
  // effect here.
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked);
  gtk_widget_show(item);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
}

void AddSeparator(GtkWidget* menu) {
  GtkWidget* s = gtk_separator_menu_item_new();
  gtk_widget_show(s);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), s);
}

// Runs from the GLib main loop, not in signal context, so calling GTK is allowed. Returning
// G_SOURCE_CONTINUE keeps the source installed.
gboolean QuitOnSignal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  // As the tray does: no accessibility bridge, and the session bus connected before the indicator.
  setenv("NO_AT_BRIDGE", "1", 0);
  // Must follow the setenv above, since GTK reads NO_AT_BRIDGE while it initialises. The 0 there
  // keeps a value the user has already set. This variant returns false without a display instead
  // of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    fprintf(stderr, "tray_bare: cannot open display\n");
    return 2;
  }
  // Null when there is no session bus; the program carries on, and the release at the end checks
  // for it. Holding the reference keeps the shared connection alive while the indicator runs.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);

  GtkWidget* menu = gtk_menu_new();
  Add(menu, "Pellora Agent", false);
  AddSeparator(menu);
  Add(menu, "Target: Local", false);
  Add(menu, "Agent: starting", false);
  Add(menu, "Runtime: detecting...", false);
  // Enabled but hidden: the first flag is sensitivity, the second visibility.
  Add(menu, "Login Required: Sign In to Cloud", true, false);
  AddSeparator(menu);
  AddCheck(menu, "Local", true);
  AddCheck(menu, "Cloud", false);
  AddSeparator(menu);
  Add(menu, "Cloud Login");
  AddSeparator(menu);
  Add(menu, "Open Dashboard");
  Add(menu, "Open Runs");
  GtkWidget* recent = Add(menu, "Recent Workflows");
  GtkWidget* sub = gtk_menu_new();
  Add(sub, "Loading recent workflows...", false);
  // Five hidden, disabled rows behind the placeholder, so the submenu holds six items although one
  // shows.
  for (int i = 0; i < 5; ++i) Add(sub, "", false, false);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(recent), sub);
  AddSeparator(menu);
  Add(menu, "Open Log");
  Add(menu, "Copy Diagnostics");
  AddSeparator(menu);
  Add(menu, "Restart Agent");
  Add(menu, "Stop Agent");
  AddSeparator(menu);
  GtkWidget* quit = Add(menu, "Quit Pellora Agent");
  g_signal_connect(quit, "activate", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show(menu);

  AppIndicator* indicator = app_indicator_new("pellora-tray-bare", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // A new indicator starts passive, which normally hides it, so it has to be made active.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_title(indicator, "Pellora Agent");
  app_indicator_set_menu(indicator, GTK_MENU(menu));

  g_unix_signal_add(SIGINT, QuitOnSignal, nullptr);
  g_unix_signal_add(SIGTERM, QuitOnSignal, nullptr);
  // Blocks until the quit item or one of the two signals calls gtk_main_quit; the references are
  // released only after that.
  gtk_main();

  g_object_unref(indicator);
  if (bus) g_object_unref(bus);
  return 0;
}
