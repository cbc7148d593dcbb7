#pragma once
// Editing a TOML settings file that belongs to someone else (the Codex CLI's
// `config.toml`) while keeping every line we do not touch as it was.
//
// toml++ reads TOML well but writes it in its own layout and drops comments,
// so re-serialising the user's file would rewrite all of it. The edits here
// work on the text: a small scanner finds table headers and key/value items
// (multi-line strings and arrays included), and an edit replaces, inserts or
// removes whole lines of exactly the items it changes. toml++ checks the
// text before and after every edit; an edit that would not parse is refused
// and the text stays unchanged.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/app_error.hpp"

namespace quaverlin::agent_configs {

using TomlPath = std::span<const std::string_view>;

class TomlTextEdit {
 public:
  // Fails with the parser's description when the text is not TOML.
  static Result<TomlTextEdit> parse(std::string text);

  [[nodiscard]] const std::string& text() const { return text_; }

  // The string at `path` (table keys then the key), or none.
  [[nodiscard]] std::optional<std::string> string_at(TomlPath path) const;
  // Whether anything (table, inline table or value) sits at `path`.
  [[nodiscard]] bool contains(TomlPath path) const;
  // The keys of the table (or inline table) at `path`, each with its value:
  // a string as it stands, anything else as TOML text. None when no table
  // is there.
  [[nodiscard]] std::optional<std::vector<std::pair<std::string, std::string>>> table_items(TomlPath path) const;

  // Sets `key` of the table `table` to the string `value`. A table with a
  // [header] of its own gets the line in its section; a table not written
  // anywhere gets a new section at the end. A table written only as an inline
  // table or through dotted keys is refused (config error) rather than
  // rewritten.
  Result<void> set_string(TomlPath table, std::string_view key, std::string_view value);

  // Removes the table `table` wherever it is written: its [header] sections
  // with their sub-table sections, and keys of other sections that define it
  // (an inline table or dotted keys). False when it was not there.
  Result<bool> remove_table(TomlPath table);

 private:
  explicit TomlTextEdit(std::string text) : text_(std::move(text)) {}
  Result<void> replace_text(std::string edited);

  std::string text_;
};

}  // namespace quaverlin::agent_configs
