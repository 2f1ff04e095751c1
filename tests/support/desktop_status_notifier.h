#pragma once
// The tray side of a test desktop: a StatusNotifierWatcher of the tests' own on a private bus,
// and a reader that inspects and clicks the items registered with it (their StatusNotifierItem
// properties and their com.canonical.dbusmenu menu).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pellora::testsupport {

// An item as it registered: its owner's unique bus name and its object path.
struct RegisteredItem {
  std::string bus_name;
  std::string path;
  bool operator==(const RegisteredItem&) const = default;
};

// Owns org.kde.StatusNotifierWatcher at /StatusNotifierWatcher on the bus at `bus_address`, on a
// GLib main context and thread of its own. Items whose owner leaves the bus are dropped. It
// reports a host as registered from the start: the tests are the host.
class StatusNotifierWatcher {
 public:
  static Result<std::unique_ptr<StatusNotifierWatcher>> Start(const std::string& bus_address);
  ~StatusNotifierWatcher();
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

  std::vector<RegisteredItem> Items() const;
  // The first item registered, once there is one; nullopt when ctx ends first.
  std::optional<RegisteredItem> WaitForItem(const Context& ctx) const;

  struct State;

 private:
  explicit StatusNotifierWatcher(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

struct StatusNotifierItemProperties {
  std::string title;
  std::string status;
  std::string icon_name;
  std::string icon_theme_path;
  std::string menu;  // object path of the dbusmenu
};

// One node of a dbusmenu layout. Properties a node does not send have the library's defaults.
struct MenuNode {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool visible = true;
  std::string type;              // "separator" or "" (a standard item)
  std::string toggle_type;       // "checkmark", "radio" or ""
  int toggle_state = -1;         // 1 checked, 0 unchecked, -1 none
  std::string children_display;  // "submenu" for a node with a submenu
  std::vector<MenuNode> children;

  // The first node below (or at) this one whose label is `label`, depth first.
  const MenuNode* Find(std::string_view label) const;
  // Labels of the direct children in order; separators as "---".
  std::vector<std::string> ChildLabels() const;
};

// Reads items on a bus through a connection of its own (synchronous calls, no main loop needed).
class StatusNotifierReader {
 public:
  static Result<std::unique_ptr<StatusNotifierReader>> Connect(const std::string& bus_address);
  ~StatusNotifierReader();
  StatusNotifierReader(const StatusNotifierReader&) = delete;
  StatusNotifierReader& operator=(const StatusNotifierReader&) = delete;

  Result<StatusNotifierItemProperties> Properties(const RegisteredItem& item) const;
  // GetLayout(0, -1, []): the root node, whose children are the menu's items.
  Result<MenuNode> Layout(const RegisteredItem& item, const std::string& menu_path) const;
  // Event(id, "clicked", <int32 0>, 0), as a host does when the user picks an item.
  Status Click(const RegisteredItem& item, const std::string& menu_path, int id) const;

  struct State;

 private:
  explicit StatusNotifierReader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace pellora::testsupport
