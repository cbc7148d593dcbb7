#pragma once
// Editing a JSON settings file that belongs to someone else (an agent CLI's
// own configuration) without disturbing what we do not touch.
//
// Reading the file into a json::Value and writing it back would re-indent
// every member, re-escape strings and re-format numbers: the user's file, and
// the CLI's own diffs of it, would change in places we never meant to edit.
// So the edits here are splices into the original text: each member or array
// element we leave alone keeps its exact bytes and its position; a new member
// is appended after the last one in the indentation of its neighbours; a
// removed member takes its separating comma and whitespace with it.
//
// Files read as JSON with comments keep their comments through every edit:
// they are blanked out of a copy of the text (byte for byte, so every offset
// holds in both), which is what is parsed and scanned, while the splices go
// into the text itself.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "json/value.hpp"

namespace quaverlin::agent_configs {

using JsonPath = std::span<const std::string_view>;

enum class JsonSyntax {
  strict,
  // Also "//" and "/* */" comments and a comma before a closing bracket, as
  // OpenCode and Gemini CLI read their settings.
  with_comments,
};

class JsonTextEdit {
 public:
  // The text must be one JSON object; anything else is an error naming the
  // parser's position (the caller then leaves the file as it is).
  static Result<JsonTextEdit> parse(std::string text, JsonSyntax syntax = JsonSyntax::strict);

  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] const json::Value& value() const { return value_; }
  // The value at `path` (object keys from the top), or nullptr.
  [[nodiscard]] const json::Value* find(JsonPath path) const;

  // Sets `key` of the object at `path` to `value`: an existing member keeps
  // its place, a new one is appended. Missing objects on the way are created;
  // a non-object on the way is replaced by an object in its place.
  Result<void> set(JsonPath path, std::string_view key, const json::Value& value);
  // Removes `key` from the object at `path`; false when there was none.
  Result<bool> remove(JsonPath path, std::string_view key);
  // Appends the string `item` to the array `key` of the object at `path`
  // unless it holds it already (creating the array; a non-array is replaced).
  Result<void> add_to_array(JsonPath path, std::string_view key, std::string_view item);
  // Removes every element equal to the string `item` from that array; false
  // when there was none (or no array).
  Result<bool> remove_from_array(JsonPath path, std::string_view key, std::string_view item);

 private:
  JsonTextEdit(std::string text, std::string plain, JsonSyntax syntax, json::Value value)
      : text_(std::move(text)), plain_(std::move(plain)), syntax_(syntax), value_(std::move(value)) {}
  Result<void> splice(std::size_t begin, std::size_t end, std::string_view replacement);
  // The text as JSON: with comments blanked out, every byte where it is in
  // the text.
  [[nodiscard]] std::string_view plain() const { return syntax_ == JsonSyntax::strict ? text_ : plain_; }

  std::string text_;
  std::string plain_;  // for JsonSyntax::with_comments only
  JsonSyntax syntax_;
  json::Value value_;
};

}  // namespace quaverlin::agent_configs
