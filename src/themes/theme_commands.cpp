/*
 * Enters the theme commands in the command table, tying each name to its function and to the names
 * of its arguments.
 */
#include "themes/theme_commands.hpp"

#include "commands/command_row.hpp"
#include "themes/theme_install.hpp"
#include "themes/theme_json.hpp"
#include "themes/theme_registry.hpp"

namespace quaverlin::themes {

void register_theme_commands(commands::CommandTable& table) {
  using commands::arg;
  using commands::command;
  using commands::optional_arg;
  using Text = std::string;
  table.add(command("search_registry_themes", &search_registry_themes, arg<Text>("query"),
                    optional_arg<Text>("registry_url")));
  table.add(command("get_extension_detail", &get_extension_detail, arg<Text>("namespace"), arg<Text>("name"),
                    optional_arg<Text>("registry_url")));
  table.add(command("fetch_extension_readme", &fetch_extension_readme, arg<Text>("readme_url")));
  // The names follow the function's parameters after the AppState, which is not listed. The first
  // two are both strings, so their types would not reveal a swap.
  table.add(command("install_theme_extension", &install_theme_extension, arg<Text>("download_url"),
                    arg<Text>("extension_id"), arg<std::vector<config_records::ThemeContribution>>("themes")));
  // This must be the id given at install: it names both the folder to remove and the settings
  // entry.
  table.add(command("uninstall_theme_extension", &uninstall_theme_extension, arg<Text>("extension_id")));
  // Installing builds theme ids as the extension id, "/" and the theme file's name without
  // ".json".
  table.add(command("load_theme_json", &load_theme_json, arg<Text>("theme_id")));
}

}  // namespace quaverlin::themes
