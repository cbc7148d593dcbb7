/*
 * Walks a parsed settings tree and collects, as normalized paths, the words of command values that
 * are absolute or start from the home folder. The overload taking a path picks TOML or JSON by the
 * file's extension; both walks end in add_words, which appends to one shared list. A flag handed
 * down the recursion records whether a key above holds commands, and strings outside such keys are
 * ignored. Input that can't be read or parsed gives an empty list, not an error.
 */
#include "terminal_commands/settings_named_programs.hpp"

#include <array>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "agent_configs/json_text_edit.hpp"
#include "files/read_regular_file.hpp"

namespace quaverlin::terminal_commands {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLargestSettings = 4 * 1024 * 1024;
// Bounds the recursion of both walks. The root is depth 0 and each array or table adds one, so
// values at depth 32 are still read and deeper ones are skipped silently.
constexpr int kDeepest = 32;

// The keys whose values hold commands: Claude Code's and Gemini CLI's hooks,
// Claude Code's status line, Codex's notify, the MCP servers of each.
constexpr std::array<std::string_view, 5> kCommandKeys = {"hooks", "statusLine", "notify", "mcpServers",
                                                          "mcp_servers"};

bool holds_commands(std::string_view key) {
  for (const auto k : kCommandKeys) {
    if (k == key) return true;
  }
  return false;
}

// `X="~/bin/run";` with home /home/dev loses everything up to "=", then the quotes and semicolon
// around it, and is added as /home/dev/bin/run. Words that end up relative, such as "node", add
// nothing.
void add_words(std::string_view text, const fs::path& home, std::vector<fs::path>& out) {
  constexpr std::string_view kSpaces = " \t\r\n";
  constexpr std::string_view kAround = "\"'`;&|()<>";
  for (std::size_t start = 0; start < text.size();) {
    start = text.find_first_not_of(kSpaces, start);
    if (start == std::string_view::npos) break;
    // The last word has no white space after it; the minimum turns npos into the text's size,
    // which also ends the loop.
    const auto end = std::min(text.find_first_of(kSpaces, start), text.size());
    std::string_view word = text.substr(start, end - start);
    start = end;
    // Must come before the trimming: in `X="/a"` the opening quote is at the front only once "X="
    // is gone.
    if (const auto equals = word.rfind('='); equals != std::string_view::npos) word.remove_prefix(equals + 1);
    while (!word.empty() && kAround.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
    while (!word.empty() && kAround.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
    for (const std::string_view prefix : {"~/", "$HOME/", "${HOME}/"}) {
      if (word.starts_with(prefix)) {
        out.push_back((home / word.substr(prefix.size())).lexically_normal());
        word = {};
      }
    }
    if (word.starts_with('/')) out.push_back(fs::path(word).lexically_normal());
  }
}

// Once `commands` is true it stays true for everything below, so a string nested several levels
// under "hooks" counts. It is passed by value, so sibling keys are unaffected.
void json_words(const json::Value& value, bool commands, int depth, const fs::path& home, std::vector<fs::path>& out) {
  if (depth > kDeepest) return;
  if (value.is_string()) {
    if (commands) add_words(value.as_string(), home, out);
  } else if (value.is_array()) {
    for (const auto& item : value.as_array()) json_words(item, commands, depth + 1, home, out);
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.as_object()) {
      json_words(item, commands || holds_commands(key), depth + 1, home, out);
    }
  }
}

void toml_words(const toml::node& node, bool commands, int depth, const fs::path& home, std::vector<fs::path>& out) {
  if (depth > kDeepest) return;
  if (const auto* text = node.as_string()) {
    if (commands) add_words(text->get(), home, out);
  } else if (const auto* array = node.as_array()) {
    for (const auto& item : *array) toml_words(item, commands, depth + 1, home, out);
  } else if (const auto* table = node.as_table()) {
    for (const auto& [key, item] : *table) toml_words(item, commands || holds_commands(key.str()), depth + 1, home, out);
  }
}

}  // namespace

std::vector<fs::path> settings_named_programs(const fs::path& settings, const fs::path& home) {
  std::vector<fs::path> out;
  // Exact match: any other extension, or none, is read as JSON.
  if (settings.extension() != ".toml") {
    if (auto parsed = read_json_settings(settings)) json_words(*parsed, false, 0, home, out);
    return out;
  }
  const auto text = files::read_user_file(settings, settings.string(), kLargestSettings);
  if (!text) return out;
  try {
    const toml::table table = toml::parse(*text);
    toml_words(table, false, 0, home, out);
  } catch (const toml::parse_error&) {
    out.clear();
  }
  return out;
}

std::vector<fs::path> settings_named_programs(const json::Value& settings, const fs::path& home) {
  std::vector<fs::path> out;
  json_words(settings, false, 0, home, out);
  return out;
}

std::optional<json::Value> read_json_settings(const fs::path& settings) {
  auto text = files::read_user_file(settings, settings.string(), kLargestSettings);
  if (!text) return std::nullopt;
  auto parsed = agent_configs::JsonTextEdit::parse(std::move(*text), agent_configs::JsonSyntax::with_comments);
  if (!parsed) return std::nullopt;
  return parsed->value();
}

}  // namespace quaverlin::terminal_commands
