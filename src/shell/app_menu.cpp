#include "shell/app_menu.hpp"

#include <gtk/gtk.h>

#include <array>
#include <utility>

#include "app/app_state.hpp"
#include "events/event_emitter.hpp"
#include "shell/shell.hpp"

namespace quaverlin::shell {

MenuEffect menu_effect(std::string_view id) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kEvents{{
      {"about", "menu:about"},
      {"settings", "menu:settings"},
      {"import-folder", "menu:import-folder"},
      {"open-recording", "menu:open-recording"},
      {"clone-repository", "menu:clone-repository"},
      {"help-feedback", "menu:feedback"},
  }};
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kPages{{
      {"help-docs", "/docs"},
      {"help-usage", "/docs/usage"},
      {"help-getting-started", "/docs/getting-started"},
      {"help-configuration", "/docs/configuration"},
  }};
  MenuEffect effect;
  for (const auto& [item, event] : kEvents) {
    if (item == id) effect.event = std::string(event);
  }
  for (const auto& [item, path] : kPages) {
    if (item == id) effect.url = std::string(kDocumentationOrigin) + std::string(path);
  }
  return effect;
}

void handle_menu_event(Shell& shell, std::string_view id) {
  const MenuEffect effect = menu_effect(id);
  // The desktop's own menu: its window acts on it, never a web-remote client.
  if (effect.event) events::emit_local_event(shell.state.events(), *effect.event);
  if (effect.url) g_app_info_launch_default_for_uri(effect.url->c_str(), nullptr, nullptr);
}

void install_app_menu(Shell& shell) {
  GSimpleAction* action = g_simple_action_new("menu", G_VARIANT_TYPE_STRING);
  g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* parameter, gpointer data) {
                     handle_menu_event(*static_cast<Shell*>(data), g_variant_get_string(parameter, nullptr));
                   }),
                   &shell);
  g_action_map_add_action(G_ACTION_MAP(shell.application), G_ACTION(action));
  g_object_unref(action);

  GMenu* bar = g_menu_new();
  GMenu* file = g_menu_new();
  g_menu_append(file, "Import Folder\u2026", "app.menu::import-folder");
  g_menu_append(file, "Clone Repository\u2026", "app.menu::clone-repository");
  g_menu_append(file, "Open Recording\u2026", "app.menu::open-recording");
  g_menu_append(file, "Settings", "app.menu::settings");
  g_menu_append_submenu(bar, "File", G_MENU_MODEL(file));
  GMenu* help = g_menu_new();
  g_menu_append(help, "Documentation", "app.menu::help-docs");
  g_menu_append(help, "Getting Started", "app.menu::help-getting-started");
  g_menu_append(help, "Usage", "app.menu::help-usage");
  g_menu_append(help, "Configuration", "app.menu::help-configuration");
  g_menu_append(help, "Send Feedback", "app.menu::help-feedback");
  g_menu_append(help, "About Quaverlin", "app.menu::about");
  g_menu_append_submenu(bar, "Help", G_MENU_MODEL(help));
  gtk_application_set_menubar(shell.application, G_MENU_MODEL(bar));
  g_object_unref(help);
  g_object_unref(file);
  g_object_unref(bar);
}

}  // namespace quaverlin::shell
