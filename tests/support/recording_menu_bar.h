#pragma once
// A menu-bar shell for tests: it shows nothing and records every call. Like the real shells it
// runs the ready handler on a thread of its own, blocks in Run until Quit, then runs the exit
// handler. Every method may be called from any thread.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "platform/menu_bar.h"

namespace pellora::testsupport {

struct RecordedMenuItem {
  platform::MenuItemID id = 0;
  platform::MenuItemID parent = 0;  // 0: a top-level item
  bool checkbox = false;
  std::string title;
  std::string tooltip;
  bool checked = false;
  bool disabled = false;
  bool hidden = false;
};

// One entry of the menu in the order it was built: an item or a separator.
struct RecordedMenuEntry {
  bool separator = false;
  RecordedMenuItem item;  // when not a separator
};

class RecordingMenuBar final : public platform::MenuBarShell {
 public:
  RecordingMenuBar();
  ~RecordingMenuBar() override;

  // The next Run fails with `err` at once, running neither handler (a shell without a display).
  void FailRun(Error err);

  Status Run(std::function<void()> on_ready, std::function<void()> on_exit) override;
  void Quit() override;

  void SetIcon(std::string_view png, bool is_template) override;
  void SetTitle(std::string_view title) override;
  void SetTooltip(std::string_view tooltip) override;
  platform::MenuItemID AddItem(std::string_view title, std::string_view tooltip) override;
  platform::MenuItemID AddCheckbox(std::string_view title, std::string_view tooltip, bool checked) override;
  platform::MenuItemID AddSubItem(platform::MenuItemID parent, std::string_view title,
                                  std::string_view tooltip) override;
  void AddSeparator() override;
  void SetItemTitle(platform::MenuItemID item, std::string_view title) override;
  void SetItemChecked(platform::MenuItemID item, bool checked) override;
  void SetItemDisabled(platform::MenuItemID item, bool disabled) override;
  void SetItemHidden(platform::MenuItemID item, bool hidden) override;

  // A click as the user makes it; false for an unknown item or title.
  bool Click(platform::MenuItemID item);
  bool ClickTitle(std::string_view title);

  std::vector<RecordedMenuEntry> Entries() const;
  std::vector<RecordedMenuItem> Items() const;
  std::optional<RecordedMenuItem> Item(platform::MenuItemID id) const;
  // The first item whose current title is `title`.
  std::optional<RecordedMenuItem> ItemTitled(std::string_view title) const;

  std::string Icon() const;
  bool IconIsTemplate() const;
  int IconChanges() const;  // SetIcon calls
  std::string Title() const;
  std::string Tooltip() const;
  // One line per call, such as "SetItemTitle 3 Agent: running".
  std::vector<std::string> Calls() const;
  size_t CallCount() const;
  bool QuitCalled() const { return quit_called_.load(); }
  // True once Run's loop is up and the ready handler has been started.
  bool Running() const { return running_.load(); }

 private:
  RecordedMenuItem* FindLocked(platform::MenuItemID id);
  void LogLocked(std::string line);

  mutable std::mutex mu_;
  std::vector<RecordedMenuEntry> entries_;
  std::string icon_;
  bool icon_template_ = false;
  int icon_changes_ = 0;
  std::string title_;
  std::string tooltip_;
  std::vector<std::string> calls_;
  platform::MenuItemID next_id_ = 1;
  std::optional<Error> fail_run_;

  std::atomic<bool> quit_called_{false};
  std::atomic<bool> running_{false};
  Context quit_ctx_ = Context::Background();
  CancelFunc quit_;
  TaskGroup ready_;
};

}  // namespace pellora::testsupport
