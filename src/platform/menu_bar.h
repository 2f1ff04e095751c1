#pragma once
// The menu-bar shell: a status icon in the menu bar (macOS) or system tray (Linux desktops with
// StatusNotifier support) with a menu. The toolkits want the process's initial thread for their
// event loop; every other call may come from any thread and is handed to that loop.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace pellora::platform {

// Allocated by the shell, in the order items are added, from 1; never reused.
using MenuItemID = int;

struct MenuBarOptions {
  // The item's name on the desktop (the AppIndicator id).
  std::string id = "pellora-agent";
  // Where the private icon directory is made, for toolkits that take icons as files; empty: the
  // user's runtime directory, else the system's temporary directory.
  std::string icon_dir_parent;
};

class MenuBarShell {
 public:
  virtual ~MenuBarShell() = default;

  // Runs the event loop on the calling thread until Quit. `on_ready` runs once, on a thread of
  // its own, when the shell is up (it may block); `on_exit` runs on the calling thread after the
  // loop ended, before Run returns. An error means the loop could not start (no display, no
  // toolkit) and neither handler ran.
  virtual Status Run(std::function<void()> on_ready, std::function<void()> on_exit) = 0;
  // Ends the loop; only the first call counts. Any thread, also before Run (Run then returns at
  // once after on_exit).
  virtual void Quit() = 0;

  // PNG bytes drawn at 16 x 16 points. A template image is tinted by the system for light and
  // dark menu bars.
  virtual void SetIcon(std::string_view png, bool is_template) = 0;
  virtual void SetTitle(std::string_view title) = 0;
  virtual void SetTooltip(std::string_view tooltip) = 0;

  virtual MenuItemID AddItem(std::string_view title, std::string_view tooltip) = 0;
  virtual MenuItemID AddCheckbox(std::string_view title, std::string_view tooltip, bool checked) = 0;
  // An item of `parent`'s submenu (made on first use).
  virtual MenuItemID AddSubItem(MenuItemID parent, std::string_view title, std::string_view tooltip) = 0;
  virtual void AddSeparator() = 0;

  virtual void SetItemTitle(MenuItemID item, std::string_view title) = 0;
  // Setting it from code is never reported as a click.
  virtual void SetItemChecked(MenuItemID item, bool checked) = 0;
  virtual void SetItemDisabled(MenuItemID item, bool disabled) = 0;
  virtual void SetItemHidden(MenuItemID item, bool hidden) = 0;

  // The next click on any item, in the order they arrived; clicks not yet taken wait in the
  // shell's queue. nullopt when ctx ends.
  std::optional<MenuItemID> NextClick(const Context& ctx) { return clicks_.Recv(ctx); }

 protected:
  // From the toolkit's click handler; a click beyond a full queue is dropped.
  void PushClick(MenuItemID item) { (void)clicks_.TrySend(item); }

 private:
  Chan<MenuItemID> clicks_{256};
};

// False where this build has no menu-bar shell.
bool MenuBarAvailable();
// The shell of this platform, or an error saying why there is none.
Result<std::unique_ptr<MenuBarShell>> NewMenuBarShell(const MenuBarOptions& options = {});

}  // namespace pellora::platform
