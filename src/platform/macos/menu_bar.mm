// The menu-bar shell on macOS: an NSStatusItem with an NSMenu. AppKit wants the main thread, so
// every call is queued and applied there; item ids are handed out at once by the calling thread.
#import <AppKit/AppKit.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/task_group.h"
#include "platform/menu_bar.h"

namespace {
struct Core;
}

// The menu items' target (an item's tag is its id) and the receiver of the hops to the main
// thread. It holds the core weakly: a hop still queued after the shell is gone finds nothing.
@interface PelloraMenuBarTarget : NSObject {
  std::weak_ptr<Core> core_;
}
- (instancetype)initWithCore:(std::weak_ptr<Core>)core;
- (void)itemClicked:(NSMenuItem*)sender;
- (void)drain:(id)unused;
@end

namespace {

using pellora::platform::MenuItemID;

enum class Phase { kBefore, kRunning, kEnded };

class MacMenuBarShell;

NSString* ToNSString(const std::string& s) {
  NSString* out = [[NSString alloc] initWithBytes:s.data() length:s.size() encoding:NSUTF8StringEncoding];
  return out != nil ? out : @"";
}

struct Core {
  std::mutex mu;
  MacMenuBarShell* shell = nullptr;  // guarded by mu; null once the shell is destroyed
  Phase phase = Phase::kBefore;
  std::deque<std::function<void(Core&)>> queue;
  bool drain_scheduled = false;
  PelloraMenuBarTarget* target = nil;  // set before kRunning, cleared at kEnded, under mu
  std::atomic<bool> quit{false};

  // Main thread only, while the shell is up.
  bool in_loop = false;
  NSStatusItem* status_item = nil;
  NSMenu* menu = nil;
  std::map<MenuItemID, NSMenuItem*> items;

  void Apply(std::function<void(Core&)> fn) {
    std::lock_guard lock(mu);
    if (phase == Phase::kEnded) return;
    queue.push_back(std::move(fn));
    // Before the loop runs the queue waits for Run; while it runs, one hop drains it in order.
    if (phase == Phase::kRunning) ScheduleDrainLocked();
  }

  void ScheduleDrainLocked() {
    if (drain_scheduled || target == nil) return;
    drain_scheduled = true;
    // Callers' threads have no autorelease pool of their own.
    @autoreleasepool {
      [target performSelectorOnMainThread:@selector(drain:) withObject:nil waitUntilDone:NO];
    }
  }

  void Drain() {
    {
      std::lock_guard lock(mu);
      drain_scheduled = false;
    }
    ApplyQueued();
    if (quit.load() && in_loop) StopLoop();
  }

  void ApplyQueued() {
    for (;;) {
      std::function<void(Core&)> fn;
      {
        std::lock_guard lock(mu);
        if (queue.empty() || phase == Phase::kEnded) return;
        fn = std::move(queue.front());
        queue.pop_front();
      }
      @autoreleasepool {
        fn(*this);
      }
    }
  }

  static void StopLoop() {
    [NSApp stop:nil];
    // stop: takes effect after the next event; this hop is not one, so post one.
    NSEvent* wake = [NSEvent otherEventWithType:NSEventTypeApplicationDefined
                                       location:NSZeroPoint
                                  modifierFlags:0
                                      timestamp:0
                                   windowNumber:0
                                        context:nil
                                        subtype:0
                                          data1:0
                                          data2:0];
    [NSApp postEvent:wake atStart:NO];
  }

  NSMenuItem* Find(MenuItemID id) {
    auto it = items.find(id);
    return it == items.end() ? nil : it->second;
  }

  void Click(MenuItemID id);

  void AddItem(MenuItemID id, std::optional<MenuItemID> parent, const std::string& title, const std::string& tooltip,
               std::optional<bool> checked) {
    NSMenu* into = menu;
    if (parent) {
      NSMenuItem* p = Find(*parent);
      if (p == nil) return;
      if ([p submenu] == nil) {
        NSMenu* sub = [[NSMenu alloc] initWithTitle:[p title]];
        [sub setAutoenablesItems:NO];
        [p setSubmenu:sub];
      }
      into = [p submenu];
    }
    NSMenuItem* item = [[NSMenuItem alloc] initWithTitle:ToNSString(title)
                                                  action:@selector(itemClicked:)
                                           keyEquivalent:@""];
    [item setTarget:target];
    [item setTag:id];
    if (!tooltip.empty()) [item setToolTip:ToNSString(tooltip)];
    if (checked) [item setState:*checked ? NSControlStateValueOn : NSControlStateValueOff];
    [into addItem:item];
    items[id] = item;
  }

  void SetIcon(const std::string& png, bool is_template) {
    NSData* data = [NSData dataWithBytes:png.data() length:png.size()];
    NSImage* image = [[NSImage alloc] initWithData:data];
    if (image == nil) return;
    [image setSize:NSMakeSize(16, 16)];
    [image setTemplate:is_template ? YES : NO];
    [[status_item button] setImage:image];
  }

  // Main thread, after the loop: nothing queued runs any more and the icon leaves the menu bar.
  void Teardown() {
    {
      std::lock_guard lock(mu);
      phase = Phase::kEnded;
      queue.clear();
      target = nil;
    }
    items.clear();
    if (status_item != nil) [[NSStatusBar systemStatusBar] removeStatusItem:status_item];
    status_item = nil;
    menu = nil;
  }
};

class MacMenuBarShell final : public pellora::platform::MenuBarShell {
 public:
  MacMenuBarShell() : core_(std::make_shared<Core>()) { core_->shell = this; }
  ~MacMenuBarShell() override {
    std::lock_guard lock(core_->mu);
    core_->shell = nullptr;
  }

  pellora::Status Run(std::function<void()> on_ready, std::function<void()> on_exit) override;

  void Quit() override {
    if (core_->quit.exchange(true)) return;
    std::lock_guard lock(core_->mu);
    if (core_->phase == Phase::kRunning) core_->ScheduleDrainLocked();
  }

  void SetIcon(std::string_view png, bool is_template) override {
    Post([png = std::string(png), is_template](Core& c) { c.SetIcon(png, is_template); });
  }
  void SetTitle(std::string_view title) override {
    Post([t = std::string(title)](Core& c) { [[c.status_item button] setTitle:ToNSString(t)]; });
  }
  void SetTooltip(std::string_view tooltip) override {
    Post([t = std::string(tooltip)](Core& c) { [[c.status_item button] setToolTip:ToNSString(t)]; });
  }

  MenuItemID AddItem(std::string_view title, std::string_view tooltip) override {
    return Add(std::nullopt, title, tooltip, std::nullopt);
  }
  MenuItemID AddCheckbox(std::string_view title, std::string_view tooltip, bool checked) override {
    return Add(std::nullopt, title, tooltip, checked);
  }
  MenuItemID AddSubItem(MenuItemID parent, std::string_view title, std::string_view tooltip) override {
    return Add(parent, title, tooltip, std::nullopt);
  }
  void AddSeparator() override {
    Post([](Core& c) { [c.menu addItem:[NSMenuItem separatorItem]]; });
  }

  void SetItemTitle(MenuItemID item, std::string_view title) override {
    Post([item, t = std::string(title)](Core& c) { [c.Find(item) setTitle:ToNSString(t)]; });
  }
  // An AppKit item's state changes only from code, never by itself on a click.
  void SetItemChecked(MenuItemID item, bool checked) override {
    Post(
        [item, checked](Core& c) { [c.Find(item) setState:checked ? NSControlStateValueOn : NSControlStateValueOff]; });
  }
  void SetItemDisabled(MenuItemID item, bool disabled) override {
    Post([item, disabled](Core& c) { [c.Find(item) setEnabled:disabled ? NO : YES]; });
  }
  void SetItemHidden(MenuItemID item, bool hidden) override {
    Post([item, hidden](Core& c) { [c.Find(item) setHidden:hidden ? YES : NO]; });
  }

  void Click(MenuItemID id) { PushClick(id); }

 private:
  MenuItemID Add(std::optional<MenuItemID> parent, std::string_view title, std::string_view tooltip,
                 std::optional<bool> checked) {
    MenuItemID id = next_id_.fetch_add(1) + 1;
    Post([id, parent, t = std::string(title), tip = std::string(tooltip), checked](Core& c) {
      c.AddItem(id, parent, t, tip, checked);
    });
    return id;
  }
  void Post(std::function<void(Core&)> fn) { core_->Apply(std::move(fn)); }

  std::shared_ptr<Core> core_;
  std::atomic<MenuItemID> next_id_{0};
  std::atomic<bool> ran_{false};
};

void Core::Click(MenuItemID id) {
  std::lock_guard lock(mu);
  if (shell != nullptr && phase == Phase::kRunning) shell->Click(id);
}

pellora::Status MacMenuBarShell::Run(std::function<void()> on_ready, std::function<void()> on_exit) {
  if (ran_.exchange(true)) return pellora::Fail("the menu-bar shell runs only once");
  if (![NSThread isMainThread]) return pellora::Fail("the menu-bar shell must run on the main thread");
  Core& c = *core_;
  if (c.quit.load()) {
    {
      std::lock_guard lock(c.mu);
      c.phase = Phase::kEnded;
      c.queue.clear();
    }
    if (on_exit) on_exit();
    return {};
  }

  pellora::TaskGroup ready;
  @autoreleasepool {
    NSApplication* app = [NSApplication sharedApplication];
    // No Dock icon and no menu bar of its own: the status item is the whole interface.
    [app setActivationPolicy:NSApplicationActivationPolicyAccessory];
    c.status_item = [[NSStatusBar systemStatusBar] statusItemWithLength:NSVariableStatusItemLength];
    if (c.status_item == nil) return pellora::Fail("the menu bar is not available");
    c.menu = [[NSMenu alloc] initWithTitle:@""];
    // Items are enabled and disabled by the caller, not by AppKit's validation.
    [c.menu setAutoenablesItems:NO];
    [c.status_item setMenu:c.menu];
    PelloraMenuBarTarget* target = [[PelloraMenuBarTarget alloc] initWithCore:core_];
    {
      std::lock_guard lock(c.mu);
      c.target = target;
    }

    // Calls made before Run, in order; from here on the hops drain the rest.
    c.ApplyQueued();
    {
      std::lock_guard lock(c.mu);
      c.phase = Phase::kRunning;
      if (!c.queue.empty()) c.ScheduleDrainLocked();
    }
    if (on_ready) ready.Go("menu-bar-ready", std::move(on_ready));
    if (!c.quit.load()) {
      c.in_loop = true;
      // A Quit from now on reaches the loop through a drain; make sure one is due for a Quit
      // that came between the check above and this point.
      {
        std::lock_guard lock(c.mu);
        c.ScheduleDrainLocked();
      }
      [app run];
      c.in_loop = false;
    }
    c.Teardown();
  }
  if (on_exit) on_exit();
  ready.Wait();
  return {};
}

}  // namespace

@implementation PelloraMenuBarTarget
- (instancetype)initWithCore:(std::weak_ptr<Core>)core {
  self = [super init];
  if (self != nil) core_ = std::move(core);
  return self;
}

- (void)itemClicked:(NSMenuItem*)sender {
  if (auto core = core_.lock()) core->Click(static_cast<MenuItemID>([sender tag]));
}

- (void)drain:(id)unused {
  (void)unused;
  if (auto core = core_.lock()) core->Drain();
}
@end

namespace pellora::platform {

bool MenuBarAvailable() { return true; }

Result<std::unique_ptr<MenuBarShell>> NewMenuBarShell(const MenuBarOptions&) {
  return std::unique_ptr<MenuBarShell>(new MacMenuBarShell());
}

}  // namespace pellora::platform
