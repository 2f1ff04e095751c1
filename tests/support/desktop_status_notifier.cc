/*
 * Plays the desktop's side of the StatusNotifier tray protocol, so tests can see which tray items
 * a program registers and can read and click their menus. The watcher owns the well-known bus name
 * and serves its object from a thread running a private GLib main context. Callbacks on that
 * thread change the item list under a mutex, and Items and WaitForItem copy it out for the test.
 * The reader has a separate connection and makes blocking calls on the caller's thread, using an
 * item the watcher recorded as the address. A usual sequence is WaitForItem, Properties, then
 * Layout and Click with the menu path from Properties.
 */
#include "support/desktop_status_notifier.h"

#include <gio/gio.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "support/desktop_env.h"

namespace pellora::testsupport {
namespace {

// GDBus checks incoming calls against this description before it calls OnMethod or OnGetProperty,
// so the argument types there can be relied on. A method or property added to the handlers has to
// be added here too, or it is never reached.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Takes ownership: the message is copied before the error is freed, and the caller must not use
// err again. A null error gives "unknown error".
std::string TakeError(GError* err) {
  std::string s = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return s;
}

// Opens a connection of its own, not GIO's shared one, so closing it disturbs nobody else. The
// caller owns the returned reference.
Result<GDBusConnection*> ConnectTo(const std::string& address) {
  GError* err = nullptr;
  // The first flag performs the authentication handshake, the second says Hello to the bus, which
  // assigns the unique name.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &err);
  if (c == nullptr) return Fail("connect to " + address + ": " + TakeError(err));
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return c;
}

// Tries the key as a string and then as an object path, because a lookup with the wrong type
// simply fails. The "&" formats lend a pointer into dict, which is copied on return, so the result
// outlives dict. A missing key gives an empty string.
std::string Str(GVariant* dict, const char* key) {
  const gchar* s = nullptr;
  if (g_variant_lookup(dict, key, "&s", &s) && s) return s;
  if (g_variant_lookup(dict, key, "&o", &s) && s) return s;
  return "";
}

// Turns one "(ia{sv}av)" node and everything below it into a MenuNode tree. The caller must have
// checked that type, and keeps its reference to node.
MenuNode ParseNode(GVariant* node) {
  MenuNode n;
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // The "@" formats hand out new references to the two containers, released at the end of the
  // function.
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  n.id = id;
  n.label = Str(props, "label");
  n.type = Str(props, "type");
  n.toggle_type = Str(props, "toggle-type");
  n.children_display = Str(props, "children-display");
  // A lookup that finds nothing leaves the field alone, so a property the program did not send
  // keeps the default of MenuNode.
  gboolean b = TRUE;
  if (g_variant_lookup(props, "enabled", "b", &b)) n.enabled = b;
  if (g_variant_lookup(props, "visible", "b", &b)) n.visible = b;
  gint32 state = -1;
  if (g_variant_lookup(props, "toggle-state", "i", &state)) n.toggle_state = state;
  gsize count = g_variant_n_children(children);
  for (gsize i = 0; i < count; ++i) {
    // Elements of an "av" are variants that wrap the node, so two steps are needed, and both
    // return a reference to release.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    // A child of another type is left out, as unpacking it with the node format would be an error
    // in GLib.
    if (g_variant_is_of_type(child, G_VARIANT_TYPE("(ia{sv}av)"))) n.children.push_back(ParseNode(child));
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return n;
}

}  // namespace

// ---- the watcher

struct StatusNotifierWatcher::State {
  // Start fills these fields step by step. Null or 0 means the step was not reached, and the
  // destructor undoes just what is there.
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* conn = nullptr;
  guint object_id = 0;
  guint owner_changes = 0;
  std::thread thread;
  // Guards items and hosts, which the loop's thread changes while test threads read items.
  mutable std::mutex mu;
  std::vector<RegisteredItem> items;
  std::vector<std::string> hosts;

  ~State() {
    // The loop stops first. The callbacks hold a bare pointer to this State, so none may be
    // running while the registrations and the connection are taken down.
    if (loop && thread.joinable()) {
      // Through the context, so a quit that comes before the loop runs is not lost.
      g_main_context_invoke(
          context,
          [](gpointer l) {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop);
      thread.join();
    }
    if (conn) {
      if (object_id) g_dbus_connection_unregister_object(conn, object_id);
      if (owner_changes) g_dbus_connection_signal_unsubscribe(conn, owner_changes);
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    if (loop) g_main_loop_unref(loop);
    if (context) {
      // Callbacks already queued for the context (unsubscribe notifications) run and free here.
      while (g_main_context_iteration(context, FALSE)) {
      }
      g_main_context_unref(context);
    }
  }

  // Broadcasts to the whole bus, as no destination is given. The call consumes a floating args,
  // and null stands for a signal without arguments. The callers have released mu by then.
  void Emit(const char* signal, GVariant* args) {
    g_dbus_connection_emit_signal(conn, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", signal,
                                  args, nullptr);
  }

  // Runs on the loop's thread, with `data` being the State passed at registration.
  static void OnMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                       GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* s = static_cast<State*>(data);
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    std::string arg = service ? service : "";
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      // Ayatana registers with its object path; others with a bus name and the default path.
      RegisteredItem item;
      // From sender ":1.5", "/org/x" is recorded as {":1.5", "/org/x"}, while "org.app" becomes
      // {"org.app", "/StatusNotifierItem"}. An empty argument falls back to the sender with the
      // default path.
      if (!arg.empty() && arg[0] == '/') {
        item = {sender ? sender : "", arg};
      } else {
        item = {arg.empty() ? (sender ? sender : "") : arg, "/StatusNotifierItem"};
      }
      {
        std::lock_guard lock(s->mu);
        // Registering the same name and path again keeps one entry in its old place; the signal
        // below is sent again all the same.
        if (std::find(s->items.begin(), s->items.end(), item) == s->items.end()) s->items.push_back(item);
      }
      // Name and path are joined without a separator, as in ":1.5/org/x", the same form the
      // RegisteredStatusNotifierItems property uses.
      s->Emit("StatusNotifierItemRegistered", g_variant_new("(s)", (item.bus_name + item.path).c_str()));
    } else if (g_strcmp0(method, "RegisterStatusNotifierHost") == 0) {
      {
        std::lock_guard lock(s->mu);
        s->hosts.push_back(arg);
      }
      s->Emit("StatusNotifierHostRegistered", nullptr);
    }
    // Replies after the list has been updated, so a caller that has its answer will find its item
    // in Items. Null makes an empty reply, as the methods have no output arguments.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  // Returns a new value that GDBus takes over, or null with `error` set for an unknown name.
  static GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError** error, gpointer data) {
    auto* s = static_cast<State*>(data);
    if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      std::lock_guard lock(s->mu);
      for (const auto& i : s->items) g_variant_builder_add(&b, "s", (i.bus_name + i.path).c_str());
      return g_variant_builder_end(&b);
    }
    // True whatever `hosts` holds, so a program that looks for a host before showing its item is
    // told there is one.
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  static void OnOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                             gpointer data) {
    auto* s = static_cast<State*>(data);
    const gchar* name = nullptr;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
    // An empty new owner means the name is gone. Names that appear or pass to another connection
    // leave the list as it is.
    if (new_owner && *new_owner) return;
    std::vector<RegisteredItem> gone;
    {
      std::lock_guard lock(s->mu);
      auto it = std::remove_if(s->items.begin(), s->items.end(), [&](const RegisteredItem& i) {
        // When connection ":1.7" gives up "org.app", the signal carries "org.app", ":1.7" and an
        // empty string. Items recorded under either name match.
        return i.bus_name == name || (old_owner && i.bus_name == old_owner);
      });
      gone.assign(it, s->items.end());
      s->items.erase(it, s->items.end());
    }
    for (const auto& i : gone) {
      s->Emit("StatusNotifierItemUnregistered", g_variant_new("(s)", (i.bus_name + i.path).c_str()));
    }
  }
};

StatusNotifierWatcher::StatusNotifierWatcher(std::shared_ptr<State> s) : s_(std::move(s)) {}
StatusNotifierWatcher::~StatusNotifierWatcher() = default;

// Sets up the object and the subscription, then claims the name, and starts the thread last. An
// early return drops the State, whose destructor undoes the steps done so far.
Result<std::unique_ptr<StatusNotifierWatcher>> StatusNotifierWatcher::Start(const std::string& bus_address) {
  auto s = std::make_shared<State>();
  s->context = g_main_context_new();
  // Registrations and subscriptions dispatch on the context that is the thread default when they
  // are made.
  g_main_context_push_thread_default(s->context);
  // Has to run on the exits up to the explicit call below, and before the thread starts: while
  // this thread has the context pushed it owns it, and no other thread could run it.
  auto pop = [&] { g_main_context_pop_thread_default(s->context); };
  auto conn = ConnectTo(bus_address);
  if (!conn) {
    pop();
    return Fail(conn.error());
  }
  s->conn = *conn;
  GError* err = nullptr;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, &err);
  if (info == nullptr) {
    pop();
    return Fail("watcher introspection: " + TakeError(err));
  }
  static const GDBusInterfaceVTable vtable = {&State::OnMethod, &State::OnGetProperty, nullptr, {}};
  s->object_id = g_dbus_connection_register_object(s->conn, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                                   s.get(), nullptr, &err);
  // The registration holds its own reference to the interface description, so the parsed document
  // can go.
  g_dbus_node_info_unref(info);
  if (s->object_id == 0) {
    pop();
    return Fail("register the watcher object: " + TakeError(err));
  }
  s->owner_changes = g_dbus_connection_signal_subscribe(
      s->conn, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &State::OnOwnerChanged, s.get(), nullptr);
  pop();
  // Asked for once the object exists, so a client that sees the name appear finds something behind
  // it. Calls that arrive before the loop runs wait in the context's queue.
  GVariant* r = g_dbus_connection_call_sync(
      s->conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  if (r == nullptr) return Fail("own org.kde.StatusNotifierWatcher: " + TakeError(err));
  guint32 reply = 0;
  g_variant_get(r, "(u)", &reply);
  g_variant_unref(r);
  // DO_NOT_QUEUE makes the bus answer at once when another connection holds the name. Without it a
  // second watcher would be put in line for the name.
  if (reply != 1) return Fail("org.kde.StatusNotifierWatcher is owned already (reply " + std::to_string(reply) + ")");
  s->loop = g_main_loop_new(s->context, FALSE);
  // The thread gets a bare pointer on purpose: a shared_ptr held there would keep State alive, and
  // the destructor that stops the loop would never run.
  State* raw = s.get();
  s->thread = std::thread([raw] {
    g_main_context_push_thread_default(raw->context);
    g_main_loop_run(raw->loop);
    g_main_context_pop_thread_default(raw->context);
  });
  return std::unique_ptr<StatusNotifierWatcher>(new StatusNotifierWatcher(std::move(s)));
}

// Returns a copy made under the lock, so the caller can walk it while the loop's thread goes on
// changing the list.
std::vector<RegisteredItem> StatusNotifierWatcher::Items() const {
  std::lock_guard lock(s_->mu);
  return s_->items;
}

// Gives the earliest registered item still in the list, at once if there is one. The result of
// EventuallyUntil is not needed: `found` stays empty when ctx ends first.
std::optional<RegisteredItem> StatusNotifierWatcher::WaitForItem(const Context& ctx) const {
  std::optional<RegisteredItem> found;
  EventuallyUntil(ctx, [&] {
    auto items = Items();
    if (!items.empty()) found = items.front();
    return found.has_value();
  });
  return found;
}

// ---- the reader

struct StatusNotifierReader::State {
  GDBusConnection* conn = nullptr;
  ~State() {
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
  }
  // Blocks the calling thread for up to 10 s. A reply that is not of reply_type comes back as an
  // error, so callers can unpack a success without checking its type. They own the returned value
  // and must unref it; a floating args is consumed.
  Result<GVariant*> Call(const RegisteredItem& item, const std::string& path, const char* iface, const char* method,
                         GVariant* args, const char* reply_type) const {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn, item.bus_name.c_str(), path.c_str(), iface, method, args,
                                              G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    if (r == nullptr)
      return Fail(std::string(iface) + "." + method + " on " + item.bus_name + path + ": " + TakeError(err));
    return r;
  }
};

StatusNotifierReader::StatusNotifierReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
StatusNotifierReader::~StatusNotifierReader() = default;

Result<std::unique_ptr<StatusNotifierReader>> StatusNotifierReader::Connect(const std::string& bus_address) {
  auto s = std::make_unique<State>();
  auto conn = ConnectTo(bus_address);
  if (!conn) return Fail(conn.error());
  s->conn = *conn;
  return std::unique_ptr<StatusNotifierReader>(new StatusNotifierReader(std::move(s)));
}

// Fetches the properties in one call. One that the item lacks, or sends as neither string nor
// object path, ends up empty. `menu` is the path that Layout and Click expect.
Result<StatusNotifierItemProperties> StatusNotifierReader::Properties(const RegisteredItem& item) const {
  auto r = s_->Call(item, item.path, "org.freedesktop.DBus.Properties", "GetAll",
                    g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})");
  if (!r) return Fail(r.error());
  GVariant* dict = g_variant_get_child_value(*r, 0);
  StatusNotifierItemProperties p;
  p.title = Str(dict, "Title");
  p.status = Str(dict, "Status");
  p.icon_name = Str(dict, "IconName");
  p.icon_theme_path = Str(dict, "IconThemePath");
  p.menu = Str(dict, "Menu");
  g_variant_unref(dict);
  g_variant_unref(*r);
  return p;
}

// Asks for the tree below the root item 0 without a depth limit (-1). The empty list of names
// requests the full set of properties.
Result<MenuNode> StatusNotifierReader::Layout(const RegisteredItem& item, const std::string& menu_path) const {
  auto r = s_->Call(item, menu_path, "com.canonical.dbusmenu", "GetLayout",
                    g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (!r) return Fail(r.error());
  // Child 0 of the reply is the layout's revision number, which is not used; child 1 is the root
  // node.
  GVariant* root = g_variant_get_child_value(*r, 1);
  MenuNode n = ParseNode(root);
  g_variant_unref(root);
  g_variant_unref(*r);
  return n;
}

// `id` is the MenuNode::id from a Layout of the same menu. Success means the program answered the
// event, not that the action behind the entry has finished.
Status StatusNotifierReader::Click(const RegisteredItem& item, const std::string& menu_path, int id) const {
  auto r = s_->Call(item, menu_path, "com.canonical.dbusmenu", "Event",
                    g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), "()");
  if (!r) return Fail(r.error());
  g_variant_unref(*r);
  return {};
}

// Depth first, the node itself before its children, with an exact comparison. If a label occurs
// twice, the first in menu order wins. The pointer leads into this tree and is good only while the
// tree lives unchanged.
const MenuNode* MenuNode::Find(std::string_view want) const {
  if (label == want) return this;
  for (const auto& c : children) {
    if (const MenuNode* f = c.Find(want)) return f;
  }
  return nullptr;
}

// Covers the direct children, not submenus: Open, a separator and Quit give {"Open", "---",
// "Quit"}.
std::vector<std::string> MenuNode::ChildLabels() const {
  std::vector<std::string> out;
  for (const auto& c : children) out.push_back(c.type == "separator" ? "---" : c.label);
  return out;
}

}  // namespace pellora::testsupport
