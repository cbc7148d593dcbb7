/*
 * Turns a Codex config.toml into command line arguments: the text is parsed, three top-level
 * strings are copied, then the chosen provider's table is filtered, made inline and appended last.
 * The function without a parameter finds and reads the user's file and hands its text to the one
 * that parses. Neither returns an error: what can't be read, parsed or carried is left out, and
 * the caller gets the arguments that remain, perhaps none.
 */
#include "base_update/resolver_codex_config.hpp"

#include <filesystem>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "agents/codex_session.hpp"
#include "files/read_regular_file.hpp"
#include "logging/logger.hpp"

namespace quaverlin::base_update {

namespace fs = std::filesystem;

namespace {

auto log() { return logging::logger("quaverlin_lib::domain::base_update"); }

// The provider's keys that hold a credential by value.
constexpr std::string_view kCredentialKeys[] = {"experimental_bearer_token", "http_headers"};

// Compares whole names, so `env_http_headers` passes although it contains `http_headers`.
bool credential_key(std::string_view key) {
  for (const auto credential : kCredentialKeys) {
    if (key == credential) return true;
  }
  return false;
}

// A key that a dotted `-c` path can hold as it stands.
bool bare_key(std::string_view key) {
  // The loop alone would accept an empty name and leave a path that ends in a dot.
  if (key.empty()) return false;
  for (const char c : key) {
    const bool bare = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!bare) return false;
  }
  return true;
}

// Every table below `node` made an inline one, so that the whole prints as
// one value; false when the nesting runs deeper than the limit.
bool make_inline(toml::node& node, int depth) {
  // The provider's table is depth 0 and plain values count too: with a limit of 8, a table at
  // depth 8 passes only when empty, since its values would be at 9.
  if (depth > kDeepestCodexProvider) return false;
  if (auto* table = node.as_table()) {
    table->is_inline(true);
    for (auto&& [key, item] : *table) {
      if (!make_inline(item, depth + 1)) return false;
    }
  } else if (auto* array = node.as_array()) {
    for (auto& item : *array) {
      if (!make_inline(item, depth + 1)) return false;
    }
  }
  return true;
}

std::string toml_text(const toml::node& node) {
  std::ostringstream out;
  // Without flags toml++ writes strings in double quotes, not as literal or multi-line ones: 'a'
  // comes out as "a".
  out << toml::toml_formatter(node, toml::format_flags::none);
  return out.str();
}

void add_override(std::vector<std::string>& args, std::string_view key, const std::string& value) {
  args.emplace_back("-c");
  args.push_back(fmt::format("{}={}", key, value));
}

}  // namespace

std::vector<std::string> codex_model_overrides(std::string_view config_text) {
  toml::table config;
  try {
    config = toml::parse(config_text);
  } catch (const toml::parse_error& error) {
    log()->warn("Codex's config.toml does not parse ({}): the resolver runs with Codex's own model",
                error.description());
    return {};
  }
  std::vector<std::string> args;
  for (const std::string_view key : {"model", "model_provider", "model_reasoning_effort"}) {
    // A key that is missing or not a string is skipped without a warning.
    if (const auto* text = config[key].as_string()) add_override(args, key, toml_text(*text));
  }
  const auto* provider = config["model_provider"].as_string();
  if (provider == nullptr) return args;
  const std::string& name = provider->get();
  const auto* table = config["model_providers"][name].as_table();
  if (table == nullptr) return args;  // one of Codex's own providers
  // In a dotted path, `my.host` would be read as two steps, `my` and then `host`.
  if (!bare_key(name)) {
    log()->warn("The model provider '{}' of Codex's config.toml is not passed on to the resolver: its name is no bare key",
                name);
    return args;
  }
  // A copy, because make_inline changes the nodes it walks and the parsed table is const here.
  toml::table carried;
  for (auto&& [key, item] : *table) {
    if (credential_key(key.str())) {
      log()->warn("The resolver runs without {} of the model provider {}: a credential is not put on a command line",
                  key.str(), name);
      continue;
    }
    carried.insert(key, item);
  }
  // A failure can leave the copy partly converted, so it is dropped whole.
  if (!make_inline(carried, 0)) {
    log()->warn("The model provider {} of Codex's config.toml is nested too deep to pass on to the resolver", name);
    return args;
  }
  // A provider `local` with one key gives `model_providers.local={ name = "x" }`.
  add_override(args, "model_providers." + name, toml_text(carried));
  return args;
}

std::vector<std::string> user_codex_model_overrides() {
  const auto home = agents::resolve_codex_home();
  if (!home) return {};
  const fs::path file = *home / "config.toml";
  std::error_code ec;
  // A failed lookup or a link without a target also counts as no file, with no warning.
  if (!fs::exists(file, ec)) return {};
  // The user's own file, which a dotfile manager may keep as a link.
  const fs::path real = fs::canonical(file, ec);
  // If the link can't be resolved, the path is tried as found and the read decides.
  auto text = files::read_regular_file(ec ? file : real, file.string(), kLargestCodexConfig);
  if (!text) {
    log()->warn("The resolver runs with Codex's own model: {}", text.error().display());
    return {};
  }
  return codex_model_overrides(*text);
}

}  // namespace quaverlin::base_update
