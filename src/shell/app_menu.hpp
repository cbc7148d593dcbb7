#pragma once
// The native application menu and what its items do: most become events for
// the front end ("menu:about", "menu:settings", ...), the help items open
// pages of the documentation in the default browser.

#include <optional>
#include <string>
#include <string_view>

namespace quaverlin::shell {

struct Shell;

inline constexpr std::string_view kDocumentationOrigin = "https://quaverlin.dev";

struct MenuEffect {
  std::optional<std::string> event;  // emitted without payload
  std::optional<std::string> url;    // opened in the default browser
};

// What an item id does; nothing for an unknown id.
MenuEffect menu_effect(std::string_view id);

// Installs the menu bar of the application (main thread).
void install_app_menu(Shell& shell);

// The listener of menu events.
void handle_menu_event(Shell& shell, std::string_view id);

}  // namespace quaverlin::shell
