/*
 * Tests the private desktop and the StatusNotifierWatcher against real Xvfb and dbus-daemon
 * processes. The tests that need a desktop check for the programs first, start a Desktop of their
 * own and let scope end it. BusPeer adds further connections to that private bus, so the watcher
 * sees several senders with unique names of their own. The last two tests belong together: one
 * runs this same program again with a PATH that holds no Xvfb, the other is the probe that run
 * executes.
 */
#include "support/desktop_env.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/process.h"
#include "support/desktop_status_notifier.h"

namespace pellora::testsupport {
namespace {

// A bus client of the test's own, standing in for a tray item's process.
struct BusPeer {
  // Null after a failed connect and after Leave. Name, Register and WatcherProperty need it set.
  GDBusConnection* conn = nullptr;
  explicit BusPeer(const std::string& address) {
    GError* err = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    conn = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &err);
    EXPECT_NE(conn, nullptr) << (err ? err->message : "");
    if (err) g_error_free(err);
    // With exit-on-close on, GIO would raise SIGTERM in the test process when the bus goes away.
    if (conn) g_dbus_connection_set_exit_on_close(conn, FALSE);
  }
  ~BusPeer() { Leave(); }
  std::string Name() const { return g_dbus_connection_get_unique_name(conn); }
  // Blocks for up to 5 s. The watcher replies after it has recorded the item, so Items shows it as
  // soon as this returns. A failed ASSERT here leaves only this method, and the calling test goes
  // on.
  void Register(const char* service) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                              "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
                                              g_variant_new("(s)", service), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                              nullptr, &err);
    ASSERT_NE(r, nullptr) << (err ? err->message : "");
    g_variant_unref(r);
  }
  // Returns the value unpacked from the "(v)" reply, or null after recording a failure. The caller
  // owns the reference and must unref it.
  GVariant* WatcherProperty(const char* name) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                              "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", name),
                                              G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    EXPECT_NE(r, nullptr) << (err ? err->message : "");
    if (err) g_error_free(err);
    if (!r) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }
  // Closing the connection makes the bus give up its unique name and announce that with
  // NameOwnerChanged, the signal the watcher listens for. Setting conn to null makes the
  // destructor's second call harmless.
  void Leave() {
    if (!conn) return;
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
    conn = nullptr;
  }
};

// Uses EXPECT because ASSERT needs a function returning void. Callers assert on the pointer, which
// is null after a failure.
std::unique_ptr<Desktop> StartDesktop() {
  auto d = Desktop::Start();
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().Text());
  return d ? std::move(*d) : nullptr;
}

TEST(DesktopEnv, XServerAndBusAnswerAndLeaveNothingBehind) {
  PELLORA_REQUIRE_DESKTOP();
  std::string display;
  std::filesystem::path socket;
  {
    auto d = StartDesktop();
    ASSERT_TRUE(d);
    display = d->display();
    ASSERT_EQ(display[0], ':');
    // Display ":99" has the socket /tmp/.X11-unix/X99. The path is kept outside the block so it
    // can be checked once the desktop is gone.
    socket = "/tmp/.X11-unix/X" + display.substr(1);
    EXPECT_TRUE(std::filesystem::exists(socket));
    // A program given ChildEnv reaches both.
    ProcessOptions o;
    // The && chain makes the shell exit non-zero at the first step that fails: the variable, a
    // round trip to the bus, then a connection to the X server.
    o.argv = {"sh", "-c",
              "test \"$NO_AT_BRIDGE\" = 1 && dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
              "org.freedesktop.DBus.GetId >/dev/null && xdpyinfo >/dev/null"};
    o.env_add = d->ChildEnv();
    o.timeout = 20s;
    auto r = RunProcess(Context::Background(), o);
    EXPECT_TRUE(r.ok()) << (r.error ? r.error->Text() : "") << r.stderr_data;
  }
  // Xvfb ended cleanly: its socket went with it.
  EXPECT_FALSE(std::filesystem::exists(socket)) << socket;
}

TEST(DesktopEnv, TwoDesktopsAtOnceGetDifferentDisplays) {
  PELLORA_REQUIRE_DESKTOP();
  auto a = StartDesktop();
  auto b = StartDesktop();
  // Both stay alive through the comparison, so neither can reuse a display the other has given up.
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->display(), b->display());
  EXPECT_NE(a->bus_address(), b->bus_address());
}

TEST(StatusNotifierWatcher, RecordsSenderAndPathAndDropsItemsWhoseOwnerLeaves) {
  PELLORA_REQUIRE_DESKTOP();
  auto d = StartDesktop();
  ASSERT_TRUE(d);
  auto w = StatusNotifierWatcher::Start(d->bus_address());
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  auto& watcher = **w;

  BusPeer by_path(d->bus_address());
  BusPeer by_name(d->bus_address());
  // One peer sends just an object path, so the watcher must take the bus name from the sender. The
  // other sends just its name and must get the default path.
  by_path.Register("/org/ayatana/NotificationItem/x");
  by_name.Register(by_name.Name().c_str());
  auto items = watcher.Items();
  // The order is certain: by_path's call has returned before by_name's is sent.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (RegisteredItem{by_path.Name(), "/org/ayatana/NotificationItem/x"}));
  EXPECT_EQ(items[1], (RegisteredItem{by_name.Name(), "/StatusNotifierItem"}));
  // Registering again keeps one entry.
  by_path.Register("/org/ayatana/NotificationItem/x");
  EXPECT_EQ(watcher.Items().size(), 2u);

  GVariant* listed = by_name.WatcherProperty("RegisteredStatusNotifierItems");
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(g_variant_n_children(listed), 2u);
  g_variant_unref(listed);
  // No host was registered in this test; the watcher reports one regardless.
  GVariant* host = by_name.WatcherProperty("IsStatusNotifierHostRegistered");
  ASSERT_NE(host, nullptr);
  EXPECT_TRUE(g_variant_get_boolean(host));
  g_variant_unref(host);

  by_path.Leave();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  CancelOnExit guard(cancel);
  // The owner change reaches the watcher on its own thread some time after Leave returns, hence
  // the polling.
  EXPECT_TRUE(EventuallyUntil(ctx, [&] { return watcher.Items().size() == 1; }));
  EXPECT_EQ(watcher.Items().front().bus_name, by_name.Name());
}

TEST(StatusNotifierWatcher, ASecondWatcherOnTheSameBusIsRefused) {
  PELLORA_REQUIRE_DESKTOP();
  auto d = StartDesktop();
  ASSERT_TRUE(d);
  auto first = StatusNotifierWatcher::Start(d->bus_address());
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  // `first` still owns the well-known name and the request does not queue, so this returns an
  // error instead of waiting its turn.
  auto second = StatusNotifierWatcher::Start(d->bus_address());
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().Text().find("owned already"), std::string::npos) << second.error().Text();
}

TEST(DesktopEnv, MissingDesktopSkipsOrFailsAsAsked) {
  // The macro under both settings, in child runs of this program where PATH finds no Xvfb.
  const char* self = "/proc/self/exe";
  // Resolved here, so argv holds the path of this program and not a link whose meaning depends on
  // the process reading it. Being absolute, it also needs no PATH lookup.
  std::string exe = std::filesystem::read_symlink(self).string();
  // The first round expects a skip, which gtest reports with a successful exit, the second a
  // failed run.
  for (auto [require, want_fail] : {std::pair{"", false}, std::pair{"1", true}}) {
    ProcessOptions o;
    o.argv = {exe, "--gtest_filter=DesktopEnvMissing.DISABLED_Probe", "--gtest_also_run_disabled_tests"};
    o.env_add = {"PATH=/nonexistent", std::string("PELLORA_REQUIRE_DESKTOP=") + require};
    o.timeout = 30s;
    auto r = RunProcess(Context::Background(), o);
    EXPECT_EQ(r.ok(), !want_fail) << r.stdout_data;
    // Xvfb is looked up first, so the skip text begins "no desktop: Xvfb, dbus-daemon not found".
    EXPECT_NE(r.stdout_data.find(want_fail ? "desktop required (PELLORA_REQUIRE_DESKTOP=1)" : "no desktop: Xvfb"),
              std::string::npos)
        << r.stdout_data;
  }
}

// Run only by MissingDesktopSkipsOrFailsAsAsked.
TEST(DesktopEnvMissing, DISABLED_Probe) {
  PELLORA_REQUIRE_DESKTOP();
  // Reached only if the macro did not return from the test. The failure then breaks the round that
  // expects a skip as well.
  ADD_FAILURE() << "PELLORA_REQUIRE_DESKTOP went on without Xvfb";
}

}  // namespace
}  // namespace pellora::testsupport
