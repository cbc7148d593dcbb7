/*
 * Defines the appearance record, the font and theme records nested in it, and a describe overload
 * for each that ties members to their keys in the settings file. Member initialisers supply the
 * defaults, and fields marked defaulted fall back on them when a key is absent. After a file is
 * decoded, the load passes the record to migrate_legacy_code_font, which uses is_default_font to
 * decide which area fonts may be overwritten.
 */
#pragma once
// The `appearance` section of the settings: fonts, remembered panel sizes,
// window and tray behaviour, the colour theme and the installed theme
// extensions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace quaverlin::settings {

// Base address of the public extension registry that theme searches use
// unless the user names another one.
inline constexpr std::string_view kDefaultThemeRegistryUrl = "https://open-vsx.org";

// Initial value of theme_id, so a settings file that names no theme gets this one.
inline constexpr std::string_view kDefaultThemeId = "quaverlin-dark";

// These initialisers must agree with the constants in is_default_font. If only one side changed,
// an untouched font would count as customised and the legacy migration would pass it over.
struct FontConfig {
  std::string font;
  std::uint32_t font_size = 12;
  std::uint32_t font_weight = 400;
  double line_height = 1.5;

  // Compares the line height exactly, so a font whose line height is not a number is unequal even
  // to itself.
  friend bool operator==(const FontConfig&, const FontConfig&) = default;
};

// The tag argument carries no data; its type alone selects this overload. The quoted keys are the
// stored format: a member can be renamed freely, but a changed key no longer matches existing
// settings files.
constexpr auto describe(records::tag<FontConfig>) {
  using R = FontConfig;
  return records::record<R>("FontConfig",
      records::field("font", &R::font).defaulted(),
      records::field("font_size", &R::font_size).defaulted(),
      records::field("font_weight", &R::font_weight).defaulted(),
      records::field("line_height", &R::line_height).defaulted());
}

// True for the empty family, size 12, weight 400 and a line height within one
// double epsilon of 1.5.
bool is_default_font(const FontConfig& font);

struct InstalledThemeConfig {
  std::string id;
  std::string label;
  std::string theme_type;
  std::string file_path;

  friend bool operator==(const InstalledThemeConfig&, const InstalledThemeConfig&) = default;
};

constexpr auto describe(records::tag<InstalledThemeConfig>) {
  using R = InstalledThemeConfig;
  // Unlike the font fields, none of these is marked defaulted, so a theme entry has to carry all
  // four keys.
  return records::record<R>("InstalledThemeConfig",
      records::field("id", &R::id),
      records::field("label", &R::label),
      records::field("theme_type", &R::theme_type),
      records::field("file_path", &R::file_path));
}

// One installed extension with the themes it brings; the nesting is stored as it stands, a list of
// themes inside each entry of installed_themes.
struct InstalledThemeExtensionConfig {
  std::string extension_id;
  std::string name;
  std::string publisher;
  std::string version;
  std::vector<InstalledThemeConfig> themes;

  friend bool operator==(const InstalledThemeExtensionConfig&, const InstalledThemeExtensionConfig&) = default;
};

constexpr auto describe(records::tag<InstalledThemeExtensionConfig>) {
  using R = InstalledThemeExtensionConfig;
  // The themes key is required too: an extension without themes is stored with an empty list, not
  // by leaving the key out.
  return records::record<R>("InstalledThemeExtensionConfig",
      records::field("extension_id", &R::extension_id),
      records::field("name", &R::name),
      records::field("publisher", &R::publisher),
      records::field("version", &R::version),
      records::field("themes", &R::themes));
}

struct AppearanceConfig {
  // The single code font of older settings files; see migrate_legacy_code_font.
  std::string mono_font;
  // With mono_font, these three must start at the values that migrate_legacy_code_font tests for
  // and resets to. Otherwise a file without these keys would look customised, and its legacy
  // values would be copied into the area fonts.
  std::uint32_t code_font_size = 12;
  std::uint32_t code_font_weight = 400;
  double code_line_height = 1.5;
  // The migration treats each area font separately. With code_font_size 14 and only terminal_font
  // changed, to size 13, the agent and diff fonts become 14, the terminal stays at 13 and
  // code_font_size returns to 12. When all three are customised, the legacy values stay where they
  // are.
  FontConfig agent_font;
  FontConfig terminal_font;
  FontConfig diff_font;
  // Panel sizes the user dragged; absent means the front end's own size.
  std::optional<std::uint32_t> sidebar_width;
  // Absent is not the same as 0: an unset size leaves its key out of the file, while a 0 is
  // written like any other number.
  std::optional<std::uint32_t> changes_tree_width;
  std::optional<std::uint32_t> pr_file_tree_width;
  std::optional<std::uint32_t> pr_checklist_width;
  std::optional<std::uint32_t> pr_thread_detail_height;
  std::optional<std::uint32_t> pr_description_height;
  std::optional<std::uint32_t> pr_thread_bar_width;
  std::optional<std::uint32_t> issue_detail_width;
  std::optional<std::uint32_t> excavator_sidebar_width;
  std::optional<std::uint32_t> shell_panel_height;
  // An empty string still counts as a value here and is written; only nullopt drops the key.
  std::optional<std::string> preferred_shell;
  std::optional<std::uint32_t> window_gap;
  bool wm_status_bar = true;
  bool tray_enabled = true;
  // Plain text, unlike the enumerated ConflictAutomation, so the record itself does not limit
  // which styles can be stored.
  std::string tray_icon_style = "color";
  bool close_to_tray = false;
  bool show_minimize_button = false;
  bool show_maximize_button = false;
  // Braces are needed here and on the next line, because std::string converts from a string_view
  // only explicitly; an initialiser with = would not compile.
  std::string theme_id{kDefaultThemeId};
  std::string theme_registry_url{kDefaultThemeRegistryUrl};
  // Nothing in the record ties theme_id to these entries, so it can name a theme that is not
  // listed.
  std::vector<InstalledThemeExtensionConfig> installed_themes;

  // Covers the legacy fields as well, and the order of installed_themes: the same extensions in
  // another order make the records unequal.
  friend bool operator==(const AppearanceConfig&, const AppearanceConfig&) = default;
};

constexpr auto describe(records::tag<AppearanceConfig>) {
  using R = AppearanceConfig;
  // A new member needs a line here as well; without one it would be compared by operator== but
  // neither read nor written. An optional member also takes skip_if_none, so that its key appears
  // only once it has a value.
  return records::record<R>("AppearanceConfig",
      records::field("mono_font", &R::mono_font).defaulted(),
      records::field("code_font_size", &R::code_font_size).defaulted(),
      records::field("code_font_weight", &R::code_font_weight).defaulted(),
      records::field("code_line_height", &R::code_line_height).defaulted(),
      records::field("agent_font", &R::agent_font).defaulted(),
      records::field("terminal_font", &R::terminal_font).defaulted(),
      records::field("diff_font", &R::diff_font).defaulted(),
      records::field("sidebar_width", &R::sidebar_width).defaulted().skip_if_none(),
      records::field("changes_tree_width", &R::changes_tree_width).defaulted().skip_if_none(),
      records::field("pr_file_tree_width", &R::pr_file_tree_width).defaulted().skip_if_none(),
      records::field("pr_checklist_width", &R::pr_checklist_width).defaulted().skip_if_none(),
      records::field("pr_thread_detail_height", &R::pr_thread_detail_height).defaulted().skip_if_none(),
      records::field("pr_description_height", &R::pr_description_height).defaulted().skip_if_none(),
      records::field("pr_thread_bar_width", &R::pr_thread_bar_width).defaulted().skip_if_none(),
      records::field("issue_detail_width", &R::issue_detail_width).defaulted().skip_if_none(),
      records::field("excavator_sidebar_width", &R::excavator_sidebar_width).defaulted().skip_if_none(),
      records::field("shell_panel_height", &R::shell_panel_height).defaulted().skip_if_none(),
      records::field("preferred_shell", &R::preferred_shell).defaulted().skip_if_none(),
      records::field("window_gap", &R::window_gap).defaulted().skip_if_none(),
      records::field("wm_status_bar", &R::wm_status_bar).defaulted(),
      records::field("tray_enabled", &R::tray_enabled).defaulted(),
      records::field("tray_icon_style", &R::tray_icon_style).defaulted(),
      records::field("close_to_tray", &R::close_to_tray).defaulted(),
      records::field("show_minimize_button", &R::show_minimize_button).defaulted(),
      records::field("show_maximize_button", &R::show_maximize_button).defaulted(),
      records::field("theme_id", &R::theme_id).defaulted(),
      records::field("theme_registry_url", &R::theme_registry_url).defaulted(),
      records::field("installed_themes", &R::installed_themes).defaulted());
}

AppearanceConfig default_appearance_config();

// Copies a customised legacy code font into each area font that is still at
// its defaults and then resets the legacy fields. Returns true when any area
// font took the legacy font (the caller saves then).
bool migrate_legacy_code_font(AppearanceConfig& appearance);

}  // namespace quaverlin::settings
