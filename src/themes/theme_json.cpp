/*
 * Turns a theme id into one JSON value with its includes already folded in. load_theme_json checks
 * both halves of the id and passes the path to load_theme_file, which parses the file, calls
 * itself for the include and combines the two through merge_theme_json. A failure in the requested
 * file is returned as an error, while a failure in an include is only logged and the including
 * file is used without it.
 */
#include "themes/theme_json.hpp"

#include <fmt/format.h>

#include "files/read_file.hpp"
#include "json/comments.hpp"
#include "json/parse.hpp"
#include "logging/logger.hpp"
#include "settings/config_file.hpp"
#include "text/utf8.hpp"
#include "themes/theme_install.hpp"

namespace quaverlin::themes {

namespace fs = std::filesystem;

namespace {

auto log() { return logging::logger("quaverlin_lib::domain::themes"); }

// Expects `resolved` to be canonical already and makes the root canonical too, so links and ".."
// are gone from both sides. Comparing whole parts rather than text means that for the root
// /a/themes the path /a/themes-old/x.json is refused. A root that cannot be resolved refuses the
// include as well.
std::optional<fs::path> confine_include_path(const fs::path& themes_dir, std::string_view include,
                                             const fs::path& resolved) {
  std::error_code ec;
  const fs::path root = fs::canonical(themes_dir, ec);
  if (ec) return std::nullopt;
  auto r = resolved.begin();
  for (auto part = root.begin(); part != root.end(); ++part, ++r) {
    // The end test comes first, because a path shorter than the root has no part left to read.
    if (r == resolved.end() || *r != *part) {
      log()->warn("Theme include path escapes themes directory: {} (resolved to {})", include, resolved.string());
      return std::nullopt;
    }
  }
  return resolved;
}

}  // namespace

void merge_theme_json(json::Value& file, const json::Value& parent) {
  if (!file.is_object() || !parent.is_object()) return;
  auto& own = file.as_object();
  const auto& theirs = parent.as_object();
  if (const json::Value* colors = theirs.find("colors")) {
    json::Value* mine = own.find("colors");
    // A "colors" of the file's own that is not an object stays as it is, and the parent's are then
    // dropped.
    if (mine == nullptr) {
      own.insert_or_assign("colors", *colors);
    } else if (mine->is_object() && colors->is_object()) {
      for (const auto& [key, value] : colors->as_object()) {
        // Only missing keys are taken: {"a":1} under a parent {"a":2,"b":3} becomes {"a":1,"b":3}.
        if (!mine->as_object().contains(key)) mine->as_object().insert_or_assign(key, value);
      }
    }
  }
  if (const json::Value* rules = theirs.find("tokenColors"); rules != nullptr && rules->is_array() && !rules->as_array().empty()) {
    json::Value* mine = own.find("tokenColors");
    if (mine == nullptr) mine = &own.insert_or_assign("tokenColors", json::Array{});
    if (mine->is_array()) {
      for (const auto& rule : rules->as_array()) mine->as_array().push_back(rule);
    }
  }
  // These are taken whole or not at all: a file with its own "semanticTokenColors" gets none of
  // the parent's entries. Parent keys named nowhere in this function are not carried over.
  for (const std::string_view key : {"semanticHighlighting", "semanticTokenColors", "type", "name"}) {
    if (!own.contains(key)) {
      if (const json::Value* value = theirs.find(key)) own.insert_or_assign(std::string(key), *value);
    }
  }
}

Result<json::Value> load_theme_file(const fs::path& file, int depth, const fs::path& themes_dir) {
  // The requested file has depth 0, so depths 1 to 5 load and 6 fails. That error goes to the
  // including file, which logs it and carries on, so files that include each other also come to an
  // end.
  if (depth > kMaxThemeIncludeDepth) {
    return fail(AppError::internal(
        fmt::format("Theme include depth exceeded {} at {}", kMaxThemeIncludeDepth, file.string())));
  }
  std::error_code ec;
  if (!fs::exists(file, ec)) return fail(AppError::not_found("Theme file not found: " + file.string()));
  auto text = files::read_file(file, 16 * 1024 * 1024);
  if (!text) return fail(AppError::internal(fmt::format("Failed to read theme file {}: {}", file.string(), text.error().text())));
  if (!text::is_valid_utf8(*text)) {
    return fail(AppError::internal(fmt::format("Failed to read theme file {}: the text is not UTF-8", file.string())));
  }
  auto value = json::parse(json::blank_comments(*text));
  if (!value) {
    return fail(AppError::internal(
        fmt::format("Failed to parse theme JSON from {}: {}", file.string(), value.error().to_string())));
  }
  // JSON that is not an object is returned unchanged, so callers have to check the kind of value
  // they get.
  if (!value->is_object()) return std::move(*value);
  const json::Value* include = value->as_object().find("include");
  if (include == nullptr || !include->is_string()) return std::move(*value);
  const std::string named = include->as_string();
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  // An absolute include replaces the folder altogether, and ".." can climb out of it, which is why
  // the confinement check works on the resolved path. Resolving also fails when the target does
  // not exist.
  const fs::path resolved = fs::canonical(folder / named, ec);
  if (ec) {
    log()->warn("Failed to resolve theme include '{}' from {}: {}", named, file.string(), ec.message());
  } else {
    if (auto confined = confine_include_path(themes_dir, named, resolved)) {
      auto parent = load_theme_file(*confined, depth + 1, themes_dir);
      if (parent) {
        merge_theme_json(*value, *parent);
      } else {
        log()->warn("Failed to resolve theme include '{}' from {}: {}", named, file.string(), parent.error().text());
      }
    }
  }
  // Removed whether or not the include could be loaded, so the result no longer points to another
  // file.
  value->as_object().erase("include");
  return std::move(*value);
}

Result<json::Value> load_theme_json(app::AppState& /*state*/, std::string theme_id) {
  auto themes_dir = settings::get_themes_dir();
  if (!themes_dir) return fail(themes_dir.error());
  // Split at the first slash: "pub.ext/dark" gives "pub.ext" and "dark". A second slash would land
  // in the name, which the check below then refuses.
  const auto slash = theme_id.find('/');
  if (slash == std::string::npos) return fail(AppError::not_found("Invalid theme ID format: " + theme_id));
  const std::string extension_id = theme_id.substr(0, slash);
  const std::string name = theme_id.substr(slash + 1);
  if (auto valid = validate_path_component(extension_id); !valid) return fail(valid.error());
  if (auto valid = validate_path_component(name); !valid) return fail(valid.error());
  return load_theme_file(*themes_dir / extension_id / (name + ".json"), 0, *themes_dir);
}

}  // namespace quaverlin::themes
