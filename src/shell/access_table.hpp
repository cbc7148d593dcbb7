#pragma once
// The command access table: which of the shell's own commands ("plugin:..."
// names) the front end may call, from which window and origin, and the scope
// values each admitted call receives. Built once from the generated data.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace quaverlin::shell {

enum class Origin { local, remote };

struct ScopeSet {
  std::vector<json::Value> allowed;
  std::vector<json::Value> denied;
};

struct CommandGrant {
  Origin origin = Origin::local;
  std::vector<std::string> window_patterns;  // glob patterns over window labels
  std::vector<std::string> webview_patterns;
  std::optional<std::uint64_t> scope_id;
};

struct AccessTable {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed_grants;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied_grants;
  std::map<std::uint64_t, ScopeSet> scopes_by_id;
  std::map<std::string, ScopeSet, std::less<>> global_scopes;
  // Whether the application's own commands are looked up too.
  bool checks_app_commands = false;
};

// The table of the main window, resolved when the program was built.
const AccessTable& access_table();

// Who calls: the invoking window's and web view's labels and whether the page
// is the front end the application serves itself.
struct Caller {
  std::string window_label;
  std::string webview_label;
  Origin origin = Origin::remote;
};

// What an admitted call receives: the command scope of its grant and the
// global scope of its module, each when there is one.
struct Admission {
  const ScopeSet* command_scope = nullptr;
  const ScopeSet* global_scope = nullptr;
};

inline constexpr std::string_view kPluginPrefix = "plugin:";

// "plugin:window|close" -> the manifest key "core:window"; "plugin:http|fetch"
// -> "http". Empty for a key without the prefix and the "|".
std::string manifest_key_of(const AccessTable& table, std::string_view command_key);

// Admits or refuses a call of a "plugin:" command. The refusal is the text
// the front end receives: "Command <key> not allowed by ACL".
std::expected<Admission, std::string> check_command(const AccessTable& table, std::string_view command_key,
                                                    const Caller& caller);

// A glob over window labels ("*", "?", "[...]"), matched against the whole label.
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace quaverlin::shell
