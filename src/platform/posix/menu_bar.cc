/*
 * Answers for builds without a menu-bar shell: availability is false and creation always fails.
 */
#include "platform/menu_bar.h"

namespace pellora::platform {

bool MenuBarAvailable() { return false; }

Result<std::unique_ptr<MenuBarShell>> NewMenuBarShell(const MenuBarOptions&) {
  return Fail("the menu-bar shell is not available in this build");
}

}  // namespace pellora::platform
