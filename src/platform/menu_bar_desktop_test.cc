// The real menu-bar shell on a test desktop: its item is read back the way a tray host reads it
// (StatusNotifierItem properties, the dbusmenu layout) and clicked the way a host clicks it.
#include "platform/menu_bar.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/task_group.h"
#include "support/desktop_env.h"
#include "support/desktop_status_notifier.h"
#include "support/engine_env.h"

namespace pellora::platform {
namespace {

namespace fs = std::filesystem;
using testsupport::Desktop;
using testsupport::EventuallyUntil;
using testsupport::MenuNode;
using testsupport::RegisteredItem;
using testsupport::StatusNotifierReader;
using testsupport::StatusNotifierWatcher;

// One desktop per process: GTK opens its display once.
struct SharedDesktop {
  // Members are destroyed in reverse order, so the reader and the watcher go before the desktop
  // whose bus they were given.
  std::unique_ptr<Desktop> desktop;
  std::unique_ptr<StatusNotifierWatcher> watcher;
  std::unique_ptr<StatusNotifierReader> reader;
  std::string error;
};

// The first call starts the desktop, then the watcher, then the reader, and stops at the first
// step that fails. The outcome is kept for the life of the process: a failed start is not tried
// again, and later callers find the same `error` with the remaining pointers null.
SharedDesktop& Shared() {
  static SharedDesktop s = [] {
    SharedDesktop d;
    auto desktop = Desktop::Start();
    if (!desktop) {
      d.error = desktop.error().Text();
      return d;
    }
    d.desktop = std::move(*desktop);
    // Run finds its display and session bus through the process environment, so this has to come
    // before a test runs a shell.
    d.desktop->ExportToProcess();
    auto w = StatusNotifierWatcher::Start(d.desktop->bus_address());
    if (!w) {
      d.error = w.error().Text();
      return d;
    }
    d.watcher = std::move(*w);
    auto r = StatusNotifierReader::Connect(d.desktop->bus_address());
    if (!r) {
      d.error = r.error().Text();
      return d;
    }
    d.reader = std::move(*r);
    return d;
  }();
  return s;
}

// Ends the shared desktop's processes before the program exits.
class SharedDesktopTearDown : public ::testing::Environment {
 public:
  void TearDown() override {
    // Same order as the members' destruction, but done while the test program is still running
    // instead of during static destruction.
    auto& s = Shared();
    s.reader.reset();
    s.watcher.reset();
    s.desktop.reset();
  }
};
// The variable exists so that the call runs during static initialization, before the tests start.
// GoogleTest takes ownership of the environment.
[[maybe_unused]] const auto* const kTearDown = ::testing::AddGlobalTestEnvironment(new SharedDesktopTearDown);

// A context that ends after `d` or with the scope (a temporary: the full expression).
class Deadline {
 public:
  explicit Deadline(Duration d = 20s) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), d);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~Deadline() { cancel_(); }
  // A copy would hold the same cancel function, and the first of the two to die would end the
  // context for the other.
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  // Lets a Deadline stand where a Context is expected, as in `NextClick(Deadline())`. The
  // reference points into this object and must not be kept beyond it.
  operator const Context&() const { return ctx_; }

 private:
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
};

// Gives each test a shell of its own on the shared desktop. A test fills the menu, then calls
// RunWith, whose body talks to the item over the bus from the ready thread while the test's thread
// runs the GTK loop. Within the body WaitForItem comes first, because it finds the menu path that
// LayoutWhen and Click use.
class MenuBarDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    PELLORA_REQUIRE_DESKTOP();
    auto& s = Shared();
    if (!s.error.empty()) PELLORA_DESKTOP_MISSING(s.error);
    // A new id for each shell gives each item its own object path, so WaitForItem cannot take an
    // item left by an earlier test for this one's.
    static int n = 0;
    options_.id = "pellora-test-" + std::to_string(++n);
    options_.icon_dir_parent = icons_parent_.str();
    auto shell = NewMenuBarShell(options_);
    ASSERT_TRUE(shell.has_value()) << shell.error().Text();
    shell_ = std::move(*shell);
  }

  // Runs the shell on this thread; `body` runs on the ready thread, then the shell quits.
  void RunWith(const std::function<void()>& body) {
    std::atomic<bool> exited{false};
    auto st = shell_->Run(
        [&] {
          body();
          // Reached also when an ASSERT in `body` fails, since that returns from `body` alone.
          // Without this call the loop would go on and Run would not return.
          shell_->Quit();
        },
        [&] { exited = true; });
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    // Run calls the exit handler on this thread before it returns, so the flag needs no waiting.
    EXPECT_TRUE(exited);
  }

  // The indicator library derives its object path from the id and puts an underscore where a
  // character is not allowed in a path. The dash is the one such character in these ids:
  // `pellora-test-1` gives `/org/ayatana/NotificationItem/pellora_test_1`.
  std::string ItemPath() const {
    std::string p = "/org/ayatana/NotificationItem/" + options_.id;
    std::replace(p.begin(), p.end(), '-', '_');
    return p;
  }

  // The shell's item once the watcher has it and it answers.
  std::optional<RegisteredItem> WaitForItem() {
    Deadline ctx;
    std::optional<RegisteredItem> found;
    EventuallyUntil(ctx, [&] {
      for (const auto& i : Shared().watcher->Items()) {
        // Being listed is not enough: the item must also answer a property read, or the calls that
        // follow could come too early.
        if (i.path == ItemPath() && Reader().Properties(i).has_value()) found = i;
      }
      return found.has_value();
    });
    EXPECT_TRUE(found) << "no item at " << ItemPath() << " registered";
    // The item itself says where its menu is.
    if (found) menu_path_ = Reader().Properties(*found)->menu;
    return found;
  }

  const StatusNotifierReader& Reader() { return *Shared().reader; }

  // The layout, once `ok` holds for it (the last one read otherwise, with a failure).
  MenuNode LayoutWhen(const RegisteredItem& item, const std::function<bool(const MenuNode&)>& ok) {
    Deadline ctx;
    MenuNode last;
    std::string error;
    // Changes pass through the shell's queue, the GTK loop and the bus, so the layout is read
    // again until it fits. A failed read counts as not there yet and leaves `last` as it was.
    bool met = EventuallyUntil(ctx, [&] {
      auto l = Reader().Layout(item, menu_path_);
      if (!l) {
        error = l.error().Text();
        return false;
      }
      last = *l;
      return ok(last);
    });
    EXPECT_TRUE(met) << "menu never reached the state wanted; last error: " << error
                     << "; labels: " << ::testing::PrintToString(last.ChildLabels());
    return last;
  }

  testsupport::StatusNotifierItemProperties PropertiesWhen(
      const RegisteredItem& item, const std::function<bool(const testsupport::StatusNotifierItemProperties&)>& ok) {
    Deadline ctx;
    testsupport::StatusNotifierItemProperties last;
    bool met = EventuallyUntil(ctx, [&] {
      auto p = Reader().Properties(item);
      if (p) last = *p;
      // `ok` is asked only after a read that succeeded; after a failed one `last` still holds
      // older values.
      return p && ok(last);
    });
    EXPECT_TRUE(met) << "item properties never reached the state wanted; title " << last.title << ", icon "
                     << last.icon_name;
    return last;
  }

  // The id is looked up in `root`, which may be older than the menu is now: a test can go on
  // clicking from one layout after states have changed. A missing label ends this helper, not the
  // calling test.
  void Click(const RegisteredItem& item, const MenuNode& root, const std::string& label) {
    const MenuNode* n = root.Find(label);
    ASSERT_NE(n, nullptr) << label;
    auto st = Reader().Click(item, menu_path_, n->id);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }

  testsupport::TempDir icons_parent_;
  MenuBarOptions options_;
  std::unique_ptr<MenuBarShell> shell_;
  std::string menu_path_;
};

// The defaults describe a plain item that is enabled, visible and without a check mark, so a test
// spells out just what differs. The label `---` stands for a separator.
struct Want {
  std::string label;
  bool enabled = true;
  bool visible = true;
  std::string toggle_type;
  int toggle_state = -1;
};

void ExpectItems(const MenuNode& menu, const std::vector<Want>& want) {
  // Fatal, because the loop below indexes the children by the expected count.
  ASSERT_EQ(menu.children.size(), want.size()) << ::testing::PrintToString(menu.ChildLabels());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& n = menu.children[i];
    const auto& w = want[i];
    SCOPED_TRACE("item " + std::to_string(i) + " " + w.label);
    if (w.label == "---") {
      EXPECT_EQ(n.type, "separator");
      continue;
    }
    EXPECT_EQ(n.label, w.label);
    EXPECT_EQ(n.enabled, w.enabled);
    EXPECT_EQ(n.visible, w.visible);
    EXPECT_EQ(n.toggle_type, w.toggle_type);
    // Items without a toggle are not held to a state, so the default -1 is never compared.
    if (!w.toggle_type.empty()) {
      EXPECT_EQ(n.toggle_state, w.toggle_state);
    }
  }
}

TEST_F(MenuBarDesktop, MenuMadeBeforeRunIsExportedAsBuilt) {
  MenuItemID header = shell_->AddItem("Pellora Agent", "Desktop Agent");
  shell_->SetItemDisabled(header, true);
  shell_->AddSeparator();
  MenuItemID local = shell_->AddCheckbox("Local", "Use local control plane", true);
  MenuItemID cloud = shell_->AddCheckbox("Cloud", "Use cloud control plane", false);
  MenuItemID login = shell_->AddItem("Login Required", "");
  shell_->SetItemHidden(login, true);
  MenuItemID recent = shell_->AddItem("Recent Workflows", "");
  MenuItemID summary = shell_->AddSubItem(recent, "Loading recent workflows...", "");
  shell_->SetItemDisabled(summary, true);
  MenuItemID slot = shell_->AddSubItem(recent, "Slot", "");
  shell_->SetItemHidden(slot, true);
  MenuItemID quit = shell_->AddItem("Quit Pellora Agent", "Quit tray app");
  // Ids are handed out at once, in order, from 1.
  EXPECT_EQ((std::vector{header, local, cloud, login, recent, summary, slot, quit}),
            (std::vector{1, 2, 3, 4, 5, 6, 7, 8}));
  // Unknown ids change nothing and break nothing.
  shell_->SetItemTitle(99, "nobody");
  shell_->SetItemChecked(header, true);  // not a checkbox
  // The id is taken before the queued work looks for the parent, so the call uses up 9 although no
  // item is made.
  EXPECT_EQ(shell_->AddSubItem(99, "orphan", ""), 9);
  shell_->SetTooltip("Pellora Agent");

  RunWith([&] {
    auto item = WaitForItem();
    ASSERT_TRUE(item);
    auto props = PropertiesWhen(*item, [](const auto& p) { return p.title == "Pellora Agent"; });
    EXPECT_EQ(props.status, "Active");
    EXPECT_FALSE(props.menu.empty());

    // Seven children are the six top-level items and the separator; the two sub-items count under
    // their parent. Hidden items are still in the layout, marked as not visible.
    auto root = LayoutWhen(*item, [](const MenuNode& m) {
      const MenuNode* r = m.Find("Recent Workflows");
      return m.children.size() == 7 && r && r->children.size() == 2;
    });
    ExpectItems(root, {
                          {"Pellora Agent", false},
                          {"---"},
                          {"Local", true, true, "checkmark", 1},
                          {"Cloud", true, true, "checkmark", 0},
                          {"Login Required", true, false},
                          {"Recent Workflows"},
                          {"Quit Pellora Agent"},
                      });
    const MenuNode* sub = root.Find("Recent Workflows");
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->children_display, "submenu");
    ExpectItems(*sub, {{"Loading recent workflows...", false}, {"Slot", true, false}});
    EXPECT_EQ(root.Find("orphan"), nullptr);
    EXPECT_EQ(root.Find("nobody"), nullptr);
  });
}

TEST_F(MenuBarDesktop, ClicksAreReportedAndCheckingFromCodeIsNot) {
  MenuItemID alpha = shell_->AddItem("Alpha", "");
  MenuItemID box = shell_->AddCheckbox("Box", "", false);
  MenuItemID beta = shell_->AddItem("Beta", "");
  RunWith([&] {
    auto item = WaitForItem();
    ASSERT_TRUE(item);
    auto root = LayoutWhen(*item, [](const MenuNode& m) { return m.children.size() == 3; });

    Click(*item, root, "Alpha");
    EXPECT_EQ(shell_->NextClick(Deadline()), alpha);

    // A user's click on a checkbox is reported; GTK flips it on its own.
    Click(*item, root, "Box");
    EXPECT_EQ(shell_->NextClick(Deadline()), box);
    // Waits until the click's own flip is visible, so that the changes from code below start from
    // a known state.
    LayoutWhen(*item, [](const MenuNode& m) { return m.Find("Box") && m.Find("Box")->toggle_state == 1; });

    // From code, in both directions: no click. A click on Beta once the state shows proves that
    // none came in between.
    shell_->SetItemChecked(box, false);
    // Seen before the next call, so both directions really take effect one after the other.
    LayoutWhen(*item, [](const MenuNode& m) { return m.Find("Box") && m.Find("Box")->toggle_state == 0; });
    shell_->SetItemChecked(box, true);
    LayoutWhen(*item, [](const MenuNode& m) { return m.Find("Box") && m.Find("Box")->toggle_state == 1; });
    Click(*item, root, "Beta");
    // Clicks are taken in order of arrival. Had either SetItemChecked been reported, id 2 for Box
    // would come out here before id 3 for Beta.
    EXPECT_EQ(shell_->NextClick(Deadline()), beta);
  });
}

TEST_F(MenuBarDesktop, ChangesFromOtherThreadsShowUp) {
  MenuItemID title = shell_->AddItem("Before", "");
  MenuItemID toggled = shell_->AddItem("Toggled", "");
  MenuItemID shown = shell_->AddItem("Shown", "");
  shell_->SetTooltip("Tip one");
  RunWith([&] {
    auto item = WaitForItem();
    ASSERT_TRUE(item);
    PropertiesWhen(*item, [](const auto& p) { return p.title == "Tip one"; });
    LayoutWhen(*item, [](const MenuNode& m) { return m.children.size() == 3; });

    std::atomic<MenuItemID> late{0};
    {
      // Calls of one caller keep their order, but the three callers may interleave in any way, so
      // what follows checks the end state alone. The block closes the group before `late` is read.
      TaskGroup callers;
      callers.Go("caller-1", [&] {
        shell_->SetItemTitle(title, "After");
        shell_->SetItemDisabled(toggled, true);
      });
      callers.Go("caller-2", [&] {
        shell_->SetItemHidden(shown, true);
        shell_->SetTooltip("Tip two");
        shell_->SetTitle("Beside the icon");
      });
      callers.Go("caller-3", [&] { late = shell_->AddItem("Late", ""); });
    }
    // Three items were added before Run, and only one caller adds another, so its id is 4
    // whichever thread goes first.
    EXPECT_EQ(late.load(), 4);
    auto root = LayoutWhen(*item, [](const MenuNode& m) {
      const MenuNode* t = m.Find("Toggled");
      const MenuNode* s = m.Find("Shown");
      return m.Find("After") && m.Find("Late") && t && !t->enabled && s && !s->visible;
    });
    EXPECT_EQ(root.Find("Before"), nullptr);
    auto props = PropertiesWhen(*item, [](const auto& p) { return p.title == "Tip two"; });
    EXPECT_EQ(props.label, "Beside the icon");

    // And back.
    std::thread([&] {
      shell_->SetItemDisabled(toggled, false);
      shell_->SetItemHidden(shown, false);
    }).join();
    LayoutWhen(*item, [](const MenuNode& m) {
      const MenuNode* t = m.Find("Toggled");
      const MenuNode* s = m.Find("Shown");
      return t && t->enabled && s && s->visible;
    });
  });
}

TEST_F(MenuBarDesktop, ItemThatTheWatcherDidNotTakeRegistersAgain) {
  shell_->AddItem("Only", "");
  shell_->SetTooltip("Kept");
  // Set before Run, because the indicator tries to register as soon as Run has made it. The shell
  // checks 3000 ms after start, finds the watcher without its item and makes a new indicator;
  // WaitForItem's 20 seconds leave room for that.
  Shared().watcher->RefuseRegistrations(1);
  RunWith([&] {
    auto item = WaitForItem();
    ASSERT_TRUE(item);
    // The new indicator has what the first one had.
    PropertiesWhen(*item, [](const auto& p) { return p.title == "Kept"; });
    LayoutWhen(*item, [](const MenuNode& m) { return m.Find("Only") != nullptr; });
  });
  // The watcher is shared with the other tests. A failed assertion inside RunWith does not skip
  // this line.
  Shared().watcher->RefuseRegistrations(0);
}

// Permission bits without the file type. A missing file gives 0, which matches none of the modes
// expected here.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Tells a file left alone from one replaced under the same name: renaming a new file over the old
// one changes the inode.
ino_t InodeOf(const fs::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// A directory that cannot be opened gives an empty list. Sorted, since directory order is
// unspecified.
std::vector<std::string> FilesIn(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(MenuBarDesktop, EachImageIsWrittenOnceAndSwitchedByName) {
  // The shell hashes and writes the bytes without decoding them, so they need not be real images;
  // they only have to differ.
  const std::string a = "\x89PNG image a", b = "\x89PNG image b";
  shell_->AddItem("Only", "");
  shell_->SetIcon(a, true);
  fs::path dir;
  RunWith([&] {
    auto item = WaitForItem();
    ASSERT_TRUE(item);
    // The name is empty until the SetIcon queued before Run has been applied.
    auto first = PropertiesWhen(*item, [](const auto& p) { return !p.icon_name.empty(); });
    dir = first.icon_theme_path;
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.parent_path(), icons_parent_.path());
    EXPECT_EQ(ModeOf(dir), 0700u);
    ASSERT_EQ(FilesIn(dir), std::vector<std::string>{first.icon_name + ".png"});
    fs::path a_file = dir / (first.icon_name + ".png");
    EXPECT_EQ(ModeOf(a_file), 0600u);
    ino_t a_inode = InodeOf(a_file);

    // The same bytes again: nothing is written and the name stays; then another image.
    shell_->SetIcon(a, true);
    shell_->SetIcon(b, false);
    auto second = PropertiesWhen(*item, [&](const auto& p) { return p.icon_name != first.icon_name; });
    EXPECT_EQ(second.icon_theme_path, dir.string());
    // The first image's file stays when the icon changes, which is what lets the shell return to
    // it later without writing.
    EXPECT_EQ(FilesIn(dir).size(), 2u);
    EXPECT_EQ(InodeOf(a_file), a_inode) << "the first image was written again";
    EXPECT_EQ(ModeOf(dir / (second.icon_name + ".png")), 0600u);

    // Back to the first: its file is reused.
    shell_->SetIcon(a, true);
    PropertiesWhen(*item, [&](const auto& p) { return p.icon_name == first.icon_name; });
    EXPECT_EQ(FilesIn(dir).size(), 2u);
    EXPECT_EQ(InodeOf(a_file), a_inode);
  });
  // Run removes its icon files and then the directory before it returns.
  EXPECT_FALSE(fs::exists(dir)) << dir;
}

TEST_F(MenuBarDesktop, OnlyItsOwnIconFilesAreRemoved) {
  shell_->SetIcon("\x89PNG image", false);
  fs::path foreign;
  RunWith([&] {
    auto item = WaitForItem();
    ASSERT_TRUE(item);
    auto p = PropertiesWhen(*item, [](const auto& p) { return !p.icon_name.empty(); });
    foreign = fs::path(p.icon_theme_path) / "not-ours.png";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // shell quits and cleans up.
    std::ofstream(foreign) << "someone else's";
  });
  // The shell's rmdir fails on a directory that is not empty, so the foreign file and its
  // directory remain.
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_EQ(FilesIn(foreign.parent_path()), std::vector<std::string>{"not-ours.png"});
}

TEST_F(MenuBarDesktop, HandlersRunOnTheirThreadsAndReadyIsJoinedBeforeRunReturns) {
  auto run_thread = std::this_thread::get_id();
  std::atomic<bool> exit_ran{false}, ready_saw_exit{false}, ready_done{false};
  std::thread::id ready_thread, exit_thread;
  // Declared outside the handlers because it is joined after Run has returned.
  std::thread quitter;
  auto st = shell_->Run(
      [&] {
        ready_thread = std::this_thread::get_id();
        // Quit from a third thread, twice; then wait for the exit handler, which runs meanwhile.
        quitter = std::thread([&] {
          shell_->Quit();
          shell_->Quit();
        });
        Deadline ctx;
        // Holds the ready handler open until the exit handler has run. If Run joined the ready
        // thread before calling the exit handler, this would wait out the 20 seconds and stay
        // false.
        ready_saw_exit = EventuallyUntil(ctx, [&] { return exit_ran.load(); });
        ready_done = true;
      },
      [&] {
        exit_thread = std::this_thread::get_id();
        exit_ran = true;
      });
  // An error from Run means that neither handler ran, so there is no started thread to join on
  // this early return.
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_TRUE(ready_done) << "Run returned before the ready handler ended";
  EXPECT_TRUE(ready_saw_exit);
  EXPECT_NE(ready_thread, run_thread);
  EXPECT_EQ(exit_thread, run_thread);
  quitter.join();
  // It runs once.
  auto again = shell_->Run([] {}, [] {});
  EXPECT_FALSE(again.has_value());
}

// Needs no desktop: with the quit flag already set, Run returns before it initializes GTK.
TEST(MenuBar, QuitBeforeRunReturnsAtOnceAfterTheExitHandler) {
  auto shell = NewMenuBarShell();
  ASSERT_TRUE(shell.has_value());
  (*shell)->AddItem("Never shown", "");
  (*shell)->Quit();
  bool ready = false, exited = false;
  auto st = (*shell)->Run([&] { ready = true; }, [&] { exited = true; });
  EXPECT_TRUE(st.has_value());
  EXPECT_FALSE(ready);
  EXPECT_TRUE(exited);
}

TEST(MenuBar, RunWithoutADisplayIsAnErrorAndRunsNoHandler) {
  EXPECT_TRUE(MenuBarAvailable());
  // In a fresh process: GTK opens its display once per process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child changes its own environment, not this process's. It exits with 1 if Run succeeds or
  // a handler ran; otherwise it prints the error, which must mention the display, and exits with
  // 0.
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        auto shell = NewMenuBarShell();
        bool ran = false;
        auto st = (*shell)->Run([&] { ran = true; }, [&] { ran = true; });
        if (st.has_value() || ran) _exit(1);
        fprintf(stderr, "error: %s\n", st.error().Text().c_str());
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "error: .*display");
}

}  // namespace
}  // namespace pellora::platform
