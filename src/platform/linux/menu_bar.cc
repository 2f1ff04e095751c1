// The menu-bar shell on Linux desktops: an AppIndicator (StatusNotifierItem with a dbusmenu) whose
// menu is a GtkMenu. GTK is not thread-safe, so every call is queued and applied on the thread
// that runs gtk_main; item ids are handed out at once by the calling thread.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "base/crypto.h"
#include "base/files.h"
#include "base/task_group.h"
#include "platform/menu_bar.h"

namespace pellora::platform {
namespace {

enum class Phase { kBefore, kRunning, kEnded };

// How long after start the item must have registered with a watcher that is there.
constexpr guint kRegisterCheckMs = 3000;

class GtkMenuBarShell;

// Everything the main loop touches. Queued work and signal handlers hold it, so a callback that
// outlives Run finds it ended instead of freed.
struct Core : std::enable_shared_from_this<Core> {
  GtkMenuBarShell* shell = nullptr;
  MenuBarOptions options;

  std::mutex mu;
  Phase phase = Phase::kBefore;
  std::deque<std::function<void(Core&)>> queue;
  guint drain_source = 0;  // the idle source that applies `queue`; 0: none scheduled
  std::atomic<bool> quit{false};
  bool in_loop = false;  // main thread only: gtk_main is running

  // Main thread only, while running.
  GDBusConnection* bus = nullptr;  // null without a session bus: the item is then not exported
  AppIndicator* indicator = nullptr;
  bool registered = false;  // the watcher took the item ("connection-changed")
  int remakes = 0;
  guint register_check = 0;  // the one-shot check that the item registered
  std::string title, label;  // kept for a remade indicator
  GtkWidget* menu = nullptr;
  struct Item {
    GtkWidget* widget = nullptr;
    GtkWidget* submenu = nullptr;
    gulong activate = 0;
    bool checkbox = false;
  };
  std::map<MenuItemID, Item> items;
  std::string icon_dir;
  std::set<std::string> icon_files;  // names of the files we wrote in icon_dir
  std::string icon_name;             // shown now

  void Apply(std::function<void(Core&)> fn);
  static gboolean Drain(gpointer data);
  void ApplyQueued();
  void Teardown();

  void SetIcon(const std::string& png);
  void MakeIndicator();
  // `now`: its objects leave the bus at once, for a new indicator to take their paths.
  void DropIndicator(bool now);
  static gboolean CheckRegistered(gpointer data);
  void AddItem(MenuItemID id, std::optional<MenuItemID> parent, const std::string& text, std::optional<bool> checked);
  void AddSeparator();
  Item* Find(MenuItemID id) {
    auto it = items.find(id);
    return it == items.end() ? nullptr : &it->second;
  }
};

struct ClickTarget {
  std::shared_ptr<Core> core;
  MenuItemID id;
};

class GtkMenuBarShell final : public MenuBarShell {
 public:
  explicit GtkMenuBarShell(const MenuBarOptions& options) : core_(std::make_shared<Core>()) {
    core_->shell = this;
    core_->options = options;
  }
  ~GtkMenuBarShell() override {
    std::lock_guard lock(core_->mu);
    core_->shell = nullptr;
  }

  Status Run(std::function<void()> on_ready, std::function<void()> on_exit) override;
  void Quit() override;

  void SetIcon(std::string_view png, bool) override {
    // The template flag has no counterpart: the desktop draws the image as it is.
    Post([png = std::string(png)](Core& c) { c.SetIcon(png); });
  }
  // The title is the text beside the icon (the indicator's label); the tooltip is the item's
  // Title, which hosts show on hover and in their lists.
  void SetTitle(std::string_view title) override {
    Post([t = std::string(title)](Core& c) {
      c.label = t;
      if (c.indicator) app_indicator_set_label(c.indicator, t.c_str(), t.c_str());
    });
  }
  void SetTooltip(std::string_view tooltip) override {
    Post([t = std::string(tooltip)](Core& c) {
      c.title = t;
      if (c.indicator) app_indicator_set_title(c.indicator, t.c_str());
    });
  }

  // Item tooltips are not exported over dbusmenu: ignored.
  MenuItemID AddItem(std::string_view title, std::string_view) override {
    MenuItemID id = NextID();
    Post([id, t = std::string(title)](Core& c) { c.AddItem(id, std::nullopt, t, std::nullopt); });
    return id;
  }
  MenuItemID AddCheckbox(std::string_view title, std::string_view, bool checked) override {
    MenuItemID id = NextID();
    Post([id, t = std::string(title), checked](Core& c) { c.AddItem(id, std::nullopt, t, checked); });
    return id;
  }
  MenuItemID AddSubItem(MenuItemID parent, std::string_view title, std::string_view) override {
    MenuItemID id = NextID();
    Post([id, parent, t = std::string(title)](Core& c) { c.AddItem(id, parent, t, std::nullopt); });
    return id;
  }
  void AddSeparator() override {
    Post([](Core& c) { c.AddSeparator(); });
  }

  void SetItemTitle(MenuItemID item, std::string_view title) override {
    Post([item, t = std::string(title)](Core& c) {
      if (auto* i = c.Find(item)) gtk_menu_item_set_label(GTK_MENU_ITEM(i->widget), t.c_str());
    });
  }
  void SetItemChecked(MenuItemID item, bool checked) override {
    Post([item, checked](Core& c) {
      auto* i = c.Find(item);
      if (!i || !i->checkbox) return;
      // set_active emits "activate" like a user's click: not reported as one.
      g_signal_handler_block(i->widget, i->activate);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(i->widget), checked);
      g_signal_handler_unblock(i->widget, i->activate);
    });
  }
  void SetItemDisabled(MenuItemID item, bool disabled) override {
    Post([item, disabled](Core& c) {
      if (auto* i = c.Find(item)) gtk_widget_set_sensitive(i->widget, !disabled);
    });
  }
  void SetItemHidden(MenuItemID item, bool hidden) override {
    Post([item, hidden](Core& c) {
      if (auto* i = c.Find(item)) gtk_widget_set_visible(i->widget, !hidden);
    });
  }

  void Click(MenuItemID id) { PushClick(id); }

 private:
  MenuItemID NextID() { return next_id_.fetch_add(1) + 1; }
  void Post(std::function<void(Core&)> fn) { core_->Apply(std::move(fn)); }

  std::shared_ptr<Core> core_;
  std::atomic<MenuItemID> next_id_{0};
  std::atomic<bool> ran_{false};
};

void Core::Apply(std::function<void(Core&)> fn) {
  std::lock_guard lock(mu);
  if (phase == Phase::kEnded) return;
  queue.push_back(std::move(fn));
  // Before the loop runs the queue waits for Run; while it runs, one idle source drains it in
  // order (separate sources would not keep the callers' order).
  if (phase == Phase::kRunning && drain_source == 0) {
    drain_source = g_idle_add(&Core::Drain, this);
  }
}

gboolean Core::Drain(gpointer data) {
  auto* c = static_cast<Core*>(data);
  {
    std::lock_guard lock(c->mu);
    c->drain_source = 0;
  }
  c->ApplyQueued();
  if (c->quit.load() && c->in_loop) gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void Core::ApplyQueued() {
  for (;;) {
    std::function<void(Core&)> fn;
    {
      std::lock_guard lock(mu);
      if (queue.empty()) return;
      fn = std::move(queue.front());
      queue.pop_front();
    }
    fn(*this);
  }
}

void OnActivate(GtkMenuItem*, gpointer data) {
  auto* t = static_cast<ClickTarget*>(data);
  std::lock_guard lock(t->core->mu);
  if (t->core->shell && t->core->phase == Phase::kRunning) t->core->shell->Click(t->id);
}

void Core::AddItem(MenuItemID id, std::optional<MenuItemID> parent, const std::string& text,
                   std::optional<bool> checked) {
  GtkWidget* into = menu;
  if (parent) {
    Item* p = Find(*parent);
    if (!p) return;
    if (!p->submenu) {
      p->submenu = gtk_menu_new();
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(p->widget), p->submenu);
      gtk_widget_show(p->submenu);
    }
    into = p->submenu;
  }
  Item item;
  item.checkbox = checked.has_value();
  item.widget =
      item.checkbox ? gtk_check_menu_item_new_with_label(text.c_str()) : gtk_menu_item_new_with_label(text.c_str());
  if (item.checkbox) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item.widget), *checked);
  // Visibility is ours alone: a show_all elsewhere must not reveal a hidden item.
  gtk_widget_set_no_show_all(item.widget, TRUE);
  gtk_widget_show(item.widget);
  item.activate = g_signal_connect_data(
      item.widget, "activate", G_CALLBACK(OnActivate), new ClickTarget{shared_from_this(), id},
      [](gpointer data, GClosure*) { delete static_cast<ClickTarget*>(data); }, GConnectFlags{});
  gtk_menu_shell_append(GTK_MENU_SHELL(into), item.widget);
  items[id] = item;
}

void Core::AddSeparator() {
  GtkWidget* s = gtk_separator_menu_item_new();
  gtk_widget_show(s);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), s);
}

std::string IconDirParent(const MenuBarOptions& o) {
  if (!o.icon_dir_parent.empty()) return o.icon_dir_parent;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (runtime && *runtime && std::filesystem::is_directory(runtime, ec)) return runtime;
  auto tmp = std::filesystem::temp_directory_path(ec);
  return ec ? "/tmp" : tmp.string();
}

void Core::SetIcon(const std::string& png) {
  if (!indicator || png.empty()) return;
  // The desktop takes icons by name from a theme path, and setting the name it shows already
  // changes nothing: every distinct image gets a file and a name of its own.
  std::string name = "pellora-" + SHA256Hex(png).substr(0, 16);
  if (name == icon_name) return;
  if (icon_dir.empty()) {
    std::string tmpl = IconDirParent(options) + "/pellora-icons-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return;  // 0700 by mkdtemp
    icon_dir = tmpl;
    app_indicator_set_icon_theme_path(indicator, icon_dir.c_str());
  }
  if (!icon_files.contains(name)) {
    if (!WriteFileAtomic(icon_dir + "/" + name + ".png", png, 0600)) return;
    icon_files.insert(name);
  }
  icon_name = name;
  app_indicator_set_icon_full(indicator, name.c_str(), "");
}

void OnConnectionChanged(AppIndicator*, gboolean connected, gpointer data) {
  static_cast<Core*>(data)->registered = connected;
}

void Core::MakeIndicator() {
  indicator = app_indicator_new(options.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  registered = false;
  g_signal_connect(indicator, "connection-changed", G_CALLBACK(OnConnectionChanged), this);
  if (!icon_dir.empty()) app_indicator_set_icon_theme_path(indicator, icon_dir.c_str());
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  if (!title.empty()) app_indicator_set_title(indicator, title.c_str());
  if (!label.empty()) app_indicator_set_label(indicator, label.c_str(), label.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
}

void Core::DropIndicator(bool now) {
  if (!indicator) return;
  // Its pending callbacks must not reach us.
  g_signal_handlers_disconnect_by_data(indicator, this);
  // Even if pending callbacks keep it alive past the unref. The library's dispose is not
  // idempotent (a second one, from the last unref, logs a critical), so only when needed.
  if (now) g_object_run_dispose(G_OBJECT(indicator));
  g_object_unref(indicator);
  indicator = nullptr;
}

// Whether a StatusNotifierWatcher answers and does not list an item of this connection.
bool WatcherLacksUs(GDBusConnection* bus) {
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
  if (!r) return false;  // no watcher: the indicator registers when one comes
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  g_variant_unref(r);
  bool listed = false;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE("as"))) {
    const char* me = g_dbus_connection_get_unique_name(bus);
    GVariantIter it;
    const gchar* entry = nullptr;
    g_variant_iter_init(&it, v);
    while (g_variant_iter_next(&it, "&s", &entry)) {
      if (me && g_str_has_prefix(entry, me)) listed = true;
    }
  }
  g_variant_unref(v);
  return !listed;
}

// The indicator asks for the session bus and watches the StatusNotifierWatcher's name at once;
// when the name's answer comes before the bus's (threads under load), it never registers with
// the watcher and hosts never show it; a watcher that refused the registration has the same
// effect. Once after start: a watcher that is there and does not list the item gets a new
// indicator. Without a watcher the indicator registers when one comes.
gboolean Core::CheckRegistered(gpointer data) {
  auto* c = static_cast<Core*>(data);
  c->register_check = 0;
  if (c->registered || !c->indicator || !c->bus || c->remakes >= 3 || !WatcherLacksUs(c->bus)) {
    return G_SOURCE_REMOVE;
  }
  ++c->remakes;
  c->DropIndicator(true);
  c->MakeIndicator();
  c->register_check = g_timeout_add(kRegisterCheckMs, &Core::CheckRegistered, c);
  return G_SOURCE_REMOVE;
}

void Core::Teardown() {
  {
    std::lock_guard lock(mu);
    phase = Phase::kEnded;
    queue.clear();
    if (drain_source != 0) g_source_remove(drain_source);
    drain_source = 0;
  }
  items.clear();
  if (register_check != 0) g_source_remove(register_check);
  register_check = 0;
  // The indicator holds the menu: it goes first, or its dispose unrefs a menu already gone.
  DropIndicator(false);
  if (menu) {
    gtk_widget_destroy(menu);
    g_object_unref(menu);
  }
  menu = nullptr;
  if (bus) g_object_unref(bus);
  bus = nullptr;
  // Only what we made: our files, then the directory if nothing else is in it.
  if (!icon_dir.empty()) {
    for (const auto& n : icon_files) unlink((icon_dir + "/" + n + ".png").c_str());
    rmdir(icon_dir.c_str());
  }
  icon_files.clear();
  icon_dir.clear();
}

Status GtkMenuBarShell::Run(std::function<void()> on_ready, std::function<void()> on_exit) {
  if (ran_.exchange(true)) return Fail("the menu-bar shell runs only once");
  auto& c = *core_;
  if (c.quit.load()) {
    {
      std::lock_guard lock(c.mu);
      c.phase = Phase::kEnded;
      c.queue.clear();
    }
    if (on_exit) on_exit();
    return {};
  }
  // GTK's accessibility bridge would start at-spi through D-Bus activation; the menu is exported
  // over D-Bus anyway, so it is not needed.
  setenv("NO_AT_BRIDGE", "1", 0);
  if (!gtk_init_check(nullptr, nullptr)) {
    {
      std::lock_guard lock(c.mu);  // later calls are dropped instead of queued forever
      c.phase = Phase::kEnded;
      c.queue.clear();
    }
    const char* display = std::getenv("DISPLAY");
    return Fail(std::string("the desktop is not available: cannot open display ") +
                (display && *display ? display : "(DISPLAY is not set)"));
  }
  // Connected before the indicator asks, the bus's answer mostly comes first (see CheckRegistered).
  c.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  c.menu = gtk_menu_new();
  g_object_ref_sink(c.menu);
  gtk_widget_show(c.menu);
  c.MakeIndicator();
  c.register_check = g_timeout_add(kRegisterCheckMs, &Core::CheckRegistered, &c);

  // Calls made before Run, in order; then the loop drains the rest.
  c.ApplyQueued();
  {
    std::lock_guard lock(c.mu);
    c.phase = Phase::kRunning;
    if (!c.queue.empty() && c.drain_source == 0) c.drain_source = g_idle_add(&Core::Drain, &c);
  }
  TaskGroup ready;
  if (on_ready) ready.Go("menu-bar-ready", std::move(on_ready));
  if (!c.quit.load()) {
    c.in_loop = true;
    // A Quit from now on is seen by the drain inside the loop.
    {
      std::lock_guard lock(c.mu);
      if (c.drain_source == 0) c.drain_source = g_idle_add(&Core::Drain, &c);
    }
    gtk_main();
    c.in_loop = false;
  }
  c.Teardown();
  if (on_exit) on_exit();
  ready.Wait();
  // Let the bus see the item go before the caller moves on (bounded: a source that keeps itself
  // pending must not hold Run).
  for (int i = 0; i < 100 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
  return {};
}

void GtkMenuBarShell::Quit() {
  if (core_->quit.exchange(true)) return;
  std::lock_guard lock(core_->mu);
  if (core_->phase == Phase::kRunning && core_->drain_source == 0) {
    core_->drain_source = g_idle_add(&Core::Drain, core_.get());
  }
}

}  // namespace

bool MenuBarAvailable() { return true; }

Result<std::unique_ptr<MenuBarShell>> NewMenuBarShell(const MenuBarOptions& options) {
  return std::unique_ptr<MenuBarShell>(new GtkMenuBarShell(options));
}

}  // namespace pellora::platform
