/*
 * Finds the fenced code blocks of a Markdown text and turns them into proposed ways to launch a
 * server. A block whose language word starts with "json" is parsed and searched for objects with a
 * "command"; other blocks are read line by line as shell commands. What the blocks yield is
 * gathered in document order and then reduced to one proposal per label. Content that does not fit
 * adds nothing and is not reported.
 */
#include "mcp_catalogue/install_detection.hpp"

#include <algorithm>
#include <optional>

#include "json/comments.hpp"
#include "json/parse.hpp"
#include "text/unicode_chars.hpp"

namespace quaverlin::mcp_catalogue {

using config_records::DetectedInstallConfig;

namespace {

// The views point into `text`, which must outlive them. A final newline adds no empty line, and
// one "\r" is dropped from each line so that CRLF text reads the same.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return lines;
}

// Reads each line as a possible command, after dropping a "$ " or "> " prompt. "$ npx -y tool
// API_KEY=x" gives the label "npx command", the command "npx", the arguments "-y", "tool" and
// "API_KEY=x", and the hint "API_KEY". Words are split at spaces and tabs only; quotes have no
// effect.
std::vector<DetectedInstallConfig> command_lines(std::string_view block) {
  std::vector<DetectedInstallConfig> found;
  for (auto line : lines_of(block)) {
    line = text::trim_white_space(line);
    if (line.starts_with("$ ") || line.starts_with("> ")) line.remove_prefix(2);
    std::optional<std::string_view> runner;
    for (std::string_view name : {"npx", "uvx", "pipx", "bunx"}) {
      if (line.starts_with(name)) {
        runner = name;
        break;
      }
    }
    if (!runner) continue;
    std::vector<std::string> tokens;
    std::size_t pos = 0;
    while (pos < line.size()) {
      while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
      const std::size_t start = pos;
      while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
      if (pos > start) tokens.emplace_back(line.substr(start, pos - start));
    }
    // A runner with nothing after it names no server to run.
    if (tokens.size() < 2) continue;
    DetectedInstallConfig config{std::string(*runner) + " command", "stdio", tokens[0],
                                 std::vector<std::string>(tokens.begin() + 1, tokens.end()), std::nullopt, {}};
    for (const auto& arg : *config.args) {
      // Only arguments that begin with an uppercase letter are read as variables, so "--port=80"
      // gives no hint. Tokens are never empty, which makes arg[0] valid.
      if (const auto eq = arg.find('='); eq != std::string::npos && arg[0] >= 'A' && arg[0] <= 'Z') {
        config.env_hints.push_back(arg.substr(0, eq));
      }
    }
    found.push_back(std::move(config));
  }
  return found;
}

}  // namespace

std::vector<DetectedInstallConfig> extract_json_install_configs(const json::Value& value) {
  std::vector<DetectedInstallConfig> found;
  if (!value.is_object()) return found;
  const auto& object = value.as_object();
  // An object with a "command" is a configuration itself and is not searched further; if that
  // command is not a string, the object yields nothing. Without one, each member that is an object
  // is searched in turn, so a server nested under "mcpServers" is found two levels down. Arrays
  // are not entered.
  if (const json::Value* command = object.find("command")) {
    if (!command->is_string()) return found;
    DetectedInstallConfig config{command->as_string() + " command", "stdio", command->as_string(), std::nullopt,
                                 std::nullopt, {}};
    if (const json::Value* args = object.find("args"); args != nullptr && args->is_array()) {
      // An "args" array makes the list present even when it is empty; without one, args stays
      // none. Entries that are not strings are left out.
      config.args.emplace();
      for (const auto& arg : args->as_array()) {
        if (arg.is_string()) config.args->push_back(arg.as_string());
      }
    }
    if (const json::Value* env = object.find("env"); env != nullptr && env->is_object()) {
      // Only the names of the variables are proposed, not the values the snippet gives them.
      for (const auto& [name, ignored] : env->as_object()) config.env_hints.push_back(name);
    }
    found.push_back(std::move(config));
    return found;
  }
  for (const auto& [name, member] : object) {
    if (!member.is_object()) continue;
    auto inner = extract_json_install_configs(member);
    found.insert(found.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
  }
  return found;
}

std::vector<DetectedInstallConfig> detect_install_configs(std::string_view markdown) {
  std::vector<DetectedInstallConfig> found;
  // Holds the language word while a block is open, so it also tells whether the pass is inside
  // one; an unlabelled fence sets it to an empty word, not to none. A block still open at the end
  // of the text yields nothing.
  std::optional<std::string> language;
  std::string buffer;
  for (auto raw : lines_of(markdown)) {
    const std::string_view line = text::trim_white_space(raw);
    if (!line.starts_with("```")) {
      if (language) {
        buffer += raw;
        buffer += '\n';
      }
      continue;
    }
    if (!language) {
      std::string word(text::trim_white_space(line.substr(3)));
      std::ranges::transform(word, word.begin(), [](char c) { return text::ascii_lower(c); });
      // "jsonc", "json5" and a word followed by more text, such as "json title", are all treated
      // as "json".
      if (word.size() >= 4 && word.starts_with("json")) word = "json";
      language = std::move(word);
      buffer.clear();
      continue;
    }
    std::vector<DetectedInstallConfig> block;
    if (*language == "json") {
      if (auto value = json::parse(json::blank_comments(buffer))) block = extract_json_install_configs(*value);
    } else {
      block = command_lines(buffer);
    }
    found.insert(found.end(), std::make_move_iterator(block.begin()), std::make_move_iterator(block.end()));
    language.reset();
  }
  std::vector<DetectedInstallConfig> unique;
  for (auto& config : found) {
    // A label carries only the command's name, so two different npx commands in one README count
    // as the same proposal and the first one written stays.
    if (std::ranges::none_of(unique, [&](const auto& u) { return u.label == config.label; })) {
      unique.push_back(std::move(config));
    }
  }
  return unique;
}

}  // namespace quaverlin::mcp_catalogue
