#pragma once
// Loading an installed colour theme by its id ("<extension id>/<theme name>"):
// the theme file (JSON with comments and trailing commas) with its include
// chain merged, each include confined to the themes folder and the chain to
// five parents.

#include <filesystem>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "error/app_error.hpp"
#include "json/value.hpp"

namespace quaverlin::themes {

inline constexpr int kMaxThemeIncludeDepth = 5;

Result<json::Value> load_theme_json(app::AppState& state, std::string theme_id);
Result<json::Value> load_theme_file(const std::filesystem::path& file, int depth,
                                    const std::filesystem::path& themes_dir);
// The parent's colours, token rules and a few keys, under the file's own.
void merge_theme_json(json::Value& file, const json::Value& parent);

}  // namespace quaverlin::themes
