/*
 * Keeps a menu as a vector of entries and a log of text lines, both guarded by mu_. Setters and
 * adders change the state and append their log line under one lock, so a reader sees both or
 * neither; getters return copies. Run blocks on quit_ctx_, which Quit or the destructor cancels
 * through quit_, while the ready handler builds the menu from a thread of ready_. The mutex is not
 * recursive, so methods ending in Locked expect it held, and handlers run without it.
 */
#include "support/recording_menu_bar.h"

#include <utility>

namespace pellora::testsupport {

namespace {

const char* Flag(bool b) { return b ? "true" : "false"; }

}  // namespace

// Swaps the Background context from the member initialiser for a cancellable one; without this,
// quit_ would be empty and Run could not be woken.
RecordingMenuBar::RecordingMenuBar() { std::tie(quit_ctx_, quit_) = WithCancel(Context::Background()); }

// Cancels first, so that a ready handler waiting for the loop to end can finish, then waits for it
// while the members it uses still exist.
RecordingMenuBar::~RecordingMenuBar() {
  quit_();
  ready_.Wait();
}

void RecordingMenuBar::FailRun(Error err) {
  std::lock_guard l(mu_);
  fail_run_ = std::move(err);
}

Status RecordingMenuBar::Run(std::function<void()> on_ready, std::function<void()> on_exit) {
  {
    // Held only for the log line and the error check. The handlers call setters that lock mu_
    // themselves, so holding it further would deadlock them.
    std::lock_guard l(mu_);
    LogLocked("Run");
    if (fail_run_) return Fail(*fail_run_);
  }
  // Quit before Run: the loop ends at once and the shell never became ready.
  if (on_ready && !quit_ctx_.Done()) ready_.Go("shell-ready", std::move(on_ready));
  running_ = true;
  // Returns at once if Quit came earlier, because the context stays cancelled.
  quit_ctx_.Wait();
  running_ = false;
  if (on_exit) on_exit();
  // The exit handler has already run by now and may have overlapped the ready handler. Waiting
  // here keeps Run from returning while that handler still works on the menu.
  ready_.Wait();
  return {};
}

void RecordingMenuBar::Quit() {
  {
    std::lock_guard l(mu_);
    LogLocked("Quit");
  }
  // Set before the cancel, so that whoever sees Run return after Quit also sees QuitCalled() true.
  quit_called_ = true;
  quit_();
}

void RecordingMenuBar::LogLocked(std::string line) { calls_.push_back(std::move(line)); }

// The pointer leads into entries_, where a later push_back may move the items, so use it only
// while mu_ is held.
RecordedMenuItem* RecordingMenuBar::FindLocked(platform::MenuItemID id) {
  for (auto& e : entries_) {
    // A separator carries a default item with id 0; without the first test, looking up 0 would
    // find it.
    if (!e.separator && e.item.id == id) return &e.item;
  }
  return nullptr;
}

void RecordingMenuBar::SetIcon(std::string_view png, bool is_template) {
  std::lock_guard l(mu_);
  icon_ = std::string(png);
  icon_template_ = is_template;
  ++icon_changes_;
  // Logs the image's size instead of its bytes: a 3-byte template icon gives "SetIcon 3 true".
  LogLocked("SetIcon " + std::to_string(png.size()) + " " + Flag(is_template));
}

void RecordingMenuBar::SetTitle(std::string_view title) {
  std::lock_guard l(mu_);
  title_ = std::string(title);
  LogLocked("SetTitle " + title_);
}

void RecordingMenuBar::SetTooltip(std::string_view tooltip) {
  std::lock_guard l(mu_);
  tooltip_ = std::string(tooltip);
  LogLocked("SetTooltip " + tooltip_);
}

platform::MenuItemID RecordingMenuBar::AddItem(std::string_view title, std::string_view tooltip) {
  // Takes no lock, since AddSubItem does. Parent 0 is free to mean top level because ids start at
  // 1.
  return AddSubItem(0, title, tooltip);
}

platform::MenuItemID RecordingMenuBar::AddCheckbox(std::string_view title, std::string_view tooltip, bool checked) {
  std::lock_guard l(mu_);
  RecordedMenuItem it{.id = next_id_++,
                      .checkbox = true,
                      .title = std::string(title),
                      .tooltip = std::string(tooltip),
                      .checked = checked};
  entries_.push_back({.item = it});
  LogLocked("AddCheckbox " + std::to_string(it.id) + " " + it.title + " " + Flag(checked));
  return it.id;
}

platform::MenuItemID RecordingMenuBar::AddSubItem(platform::MenuItemID parent, std::string_view title,
                                                  std::string_view tooltip) {
  std::lock_guard l(mu_);
  RecordedMenuItem it{.id = next_id_++, .parent = parent, .title = std::string(title), .tooltip = std::string(tooltip)};
  entries_.push_back({.item = it});
  // With next_id_ at 3, title "Logs" under parent 2 logs "AddSubItem 2 3 Logs"; under parent 0 it
  // logs "AddItem 3 Logs".
  LogLocked((parent == 0 ? "AddItem " : "AddSubItem " + std::to_string(parent) + " ") + std::to_string(it.id) + " " +
            it.title);
  return it.id;
}

void RecordingMenuBar::AddSeparator() {
  std::lock_guard l(mu_);
  entries_.push_back({.separator = true});
  LogLocked("AddSeparator");
}

void RecordingMenuBar::SetItemTitle(platform::MenuItemID item, std::string_view title) {
  std::lock_guard l(mu_);
  // An unknown id changes no item, but the call is still logged.
  if (auto* it = FindLocked(item)) it->title = std::string(title);
  LogLocked("SetItemTitle " + std::to_string(item) + " " + std::string(title));
}

void RecordingMenuBar::SetItemChecked(platform::MenuItemID item, bool checked) {
  std::lock_guard l(mu_);
  if (auto* it = FindLocked(item)) it->checked = checked;
  LogLocked("SetItemChecked " + std::to_string(item) + " " + Flag(checked));
}

void RecordingMenuBar::SetItemDisabled(platform::MenuItemID item, bool disabled) {
  std::lock_guard l(mu_);
  if (auto* it = FindLocked(item)) it->disabled = disabled;
  LogLocked("SetItemDisabled " + std::to_string(item) + " " + Flag(disabled));
}

void RecordingMenuBar::SetItemHidden(platform::MenuItemID item, bool hidden) {
  std::lock_guard l(mu_);
  if (auto* it = FindLocked(item)) it->hidden = hidden;
  LogLocked("SetItemHidden " + std::to_string(item) + " " + Flag(hidden));
}

bool RecordingMenuBar::Click(platform::MenuItemID item) {
  {
    std::lock_guard l(mu_);
    if (FindLocked(item) == nullptr) return false;
  }
  // Called after mu_ is released, so that code reacting to the click can call back into this
  // object.
  PushClick(item);
  return true;
}

bool RecordingMenuBar::ClickTitle(std::string_view title) {
  // Works on a copy and clicks by id, so a title changed in between does not matter. With
  // duplicate titles the earliest entry is clicked.
  auto it = ItemTitled(title);
  return it && Click(it->id);
}

std::vector<RecordedMenuEntry> RecordingMenuBar::Entries() const {
  std::lock_guard l(mu_);
  return entries_;
}

std::vector<RecordedMenuItem> RecordingMenuBar::Items() const {
  std::lock_guard l(mu_);
  std::vector<RecordedMenuItem> out;
  for (const auto& e : entries_) {
    if (!e.separator) out.push_back(e.item);
  }
  return out;
}

std::optional<RecordedMenuItem> RecordingMenuBar::Item(platform::MenuItemID id) const {
  std::lock_guard l(mu_);
  for (const auto& e : entries_) {
    if (!e.separator && e.item.id == id) return e.item;
  }
  return std::nullopt;
}

std::optional<RecordedMenuItem> RecordingMenuBar::ItemTitled(std::string_view title) const {
  std::lock_guard l(mu_);
  for (const auto& e : entries_) {
    if (!e.separator && e.item.title == title) return e.item;
  }
  return std::nullopt;
}

std::string RecordingMenuBar::Icon() const {
  std::lock_guard l(mu_);
  return icon_;
}

bool RecordingMenuBar::IconIsTemplate() const {
  std::lock_guard l(mu_);
  return icon_template_;
}

int RecordingMenuBar::IconChanges() const {
  std::lock_guard l(mu_);
  return icon_changes_;
}

std::string RecordingMenuBar::Title() const {
  std::lock_guard l(mu_);
  return title_;
}

std::string RecordingMenuBar::Tooltip() const {
  std::lock_guard l(mu_);
  return tooltip_;
}

std::vector<std::string> RecordingMenuBar::Calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

size_t RecordingMenuBar::CallCount() const {
  std::lock_guard l(mu_);
  return calls_.size();
}

}  // namespace pellora::testsupport
