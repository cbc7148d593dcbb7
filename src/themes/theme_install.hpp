#pragma once
// Installing a colour theme extension: its VSIX package (a ZIP archive) is
// downloaded over HTTPS. Each contributed theme is written as
// <themes folder>/<extension id>/<name>.json, and the JSON files in the
// themes' folders (and below) are copied beside those, keeping their places
// in the package, so that includes resolve as there. Entry names are
// screened part by part so that nothing is written outside that folder, and
// the package, each entry and the whole extraction are size-capped against
// archive bombs.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "config_records/theme_registry.hpp"
#include "error/app_error.hpp"

namespace quaverlin::themes {

inline constexpr std::size_t kMaxVsixBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxThemeEntryBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxExtractedBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxVsixEntries = 20000;

// Not empty, no "..", "/", "\" or NUL; else not_found "Invalid path component: <text>".
Result<void> validate_path_component(std::string_view text);
// Letters, digits (Unicode) and "_" kept; every other character one "-".
std::string theme_file_slug(std::string_view label);

// Each theme's file, and its id, is named after its label's slug (its file
// name's when that is empty), numbered ("-2", "-3", ...) where another theme
// or the bare name of a JSON file in a theme's folder already has that name.
// The theme's include is written relative to that file.
Result<std::vector<config_records::InstalledThemeInfo>> extract_vsix_themes(
    std::string_view package, const std::filesystem::path& folder, std::string_view extension_id,
    const std::vector<config_records::ThemeContribution>& themes);

// Installed themes are listed in the settings (appearance.installed_themes):
// an install puts its extension's entry there in place of any earlier one,
// an uninstall takes it off and puts the window back on the default theme
// when it showed one of the extension's. Both first repair what an install
// killed midway left: a theme it had moved aside goes back in place.
Result<std::vector<config_records::InstalledThemeInfo>> install_theme_extension(
    app::AppState& state, std::string download_url, std::string extension_id,
    std::vector<config_records::ThemeContribution> themes);
Result<void> uninstall_theme_extension(app::AppState& state, std::string extension_id);

}  // namespace quaverlin::themes
