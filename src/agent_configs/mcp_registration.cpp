/*
 * Keeps the agent CLIs' own configurations pointing at this process's MCP server, and takes the
 * entry out again. Two agent types are handled by running their CLI's `mcp` commands, two by
 * editing their JSON settings through edit_json_config. Ensuring builds the url from the listening
 * port and compares it with what is registered: a current entry stays, one naming another running
 * copy's server stays and is noted, anything else is brought up to date. Removal can be limited to
 * an entry that still names a given address. Both directions clear the note kept per agent type in
 * mcp_auth before they act.
 */
#include "agent_configs/mcp_registration.hpp"

#include <chrono>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "agent_configs/agent_cli.hpp"
#include "agent_configs/agent_paths.hpp"
#include "agent_configs/auto_approval.hpp"
#include "agent_configs/claude_config_folder.hpp"
#include "agent_configs/config_file.hpp"
#include "agent_configs/other_instance.hpp"
#include "logging/logger.hpp"
#include "mcp_auth/server_address.hpp"
#include "mcp_auth/session_tokens.hpp"

namespace quaverlin::agent_configs {

namespace {

auto log() { return logging::logger("quaverlin_lib::domain::agent_mcp_config"); }

// Gemini CLI has no `mcp get`: its registration is kept in its settings file
// directly, as OpenCode's is.
bool uses_cli_registration(std::string_view agent_type) { return agent_type == "claude-code" || agent_type == "codex"; }

// What `mcp get` must show of a current registration: our address and the
// name of the token variable.
bool mentions_current_registration(std::string_view output, std::string_view url) {
  // The address alone is not enough: an entry with the right url that does not name the token
  // variable counts as stale and is added again. These are plain substring tests, so the layout of
  // the CLI's output does not matter.
  return output.find(url) != std::string_view::npos && output.find(mcp_auth::kTokenEnvVar) != std::string_view::npos;
}

// Whether the registration `entry` (its text) of `agent_type` names the
// server of another running copy of this program, which is then left to it
// (other_instance.hpp). The server's status then says so, for the front end.
bool left_to_other_instance(std::string_view agent_type, std::string_view entry) {
  // For the CLI types the text is the whole `mcp get` output, for the settings files only the
  // entry's url.
  const auto other = other_instance_serving(entry);
  if (!other) return false;
  log()->warn("The Quaverlin MCP registration of {} names the server of another running Quaverlin (process {}); "
              "it is left to that instance, so agents started here do not reach this instance's tools through it",
              agent_type, *other);
  // The note stays until the next ensure or removal for this agent type clears it.
  mcp_auth::record_mcp_server_note(
      mcp_auth::mcp_registration_note_about(agent_type),
      fmt::format("The Quaverlin MCP registration of {} names the server of another running Quaverlin (process {}), "
                  "so {} agents started here cannot use this copy's tools.",
                  agent_type, *other, agent_type));
  // Callers answer true by returning success without writing, so an entry left to another copy is
  // not reported as an error.
  return true;
}

// The url of the settings entry at `path`, or "" when there is none.
std::string entry_url(const JsonTextEdit& document, JsonPath path) {
  // A missing entry, an entry that is no object and a url that is no string all give "", so
  // callers can compare without separate cases. The string is returned by value because later
  // edits change the document it came from.
  const json::Value* entry = document.find(path);
  const json::Value* url = entry != nullptr && entry->is_object() ? entry->find("url") : nullptr;
  return url != nullptr && url->is_string() ? url->as_string() : std::string();
}

Result<void> ensure_mcp_entry_via_cli(std::string_view agent_type, std::string_view program,
                                      const std::vector<std::string>& add_args, std::string_view url) {
  // A check that cannot run, or that exits non-zero, is treated as "not registered" and falls
  // through to the add, which reports the error if the program cannot be run at all.
  auto check = run_agent_cli(program, {"mcp", "get", std::string(kMcpEntryName)});
  if (check && check->success()) {
    if (mentions_current_registration(check->stdout_text, url)) {
      log()->debug("MCP config already current for {}", program);
      return {};
    }
    // Asked only once the entry is known not to be current, and before the removal below, which
    // would otherwise take away the other copy's registration.
    if (left_to_other_instance(agent_type, check->stdout_text)) return {};
    // The old entry goes before the new one is added. The result of the removal is dropped because
    // the add decides the outcome.
    log()->info("MCP config for {} is stale; repairing", program);
    (void)remove_mcp_entry_via_cli(program);
  }
  auto added = run_agent_cli(program, add_args);
  if (!added) return fail(added.error());
  // A CLI that ran but refused is logged and still returns success; only a CLI that could not be
  // run is an error to the caller.
  if (!added->success()) {
    log()->error("Failed to add Quaverlin MCP config via CLI ({}); tools will be unavailable in this agent: {}", program,
                 cli_error_text(*added));
    return {};
  }
  log()->info("Added Quaverlin MCP config for {} via CLI", program);
  return {};
}

// The whole entry is compared, so a member the user added makes it not current, and the set that
// follows replaces the entry entirely. The Gemini entry is merged member by member instead.
bool opencode_entry_current(const JsonTextEdit& document, std::string_view url) {
  const std::string_view path[] = {"mcp", kMcpEntryName};
  const json::Value* entry = document.find(path);
  return entry != nullptr && *entry == opencode_mcp_entry(url);
}

Result<void> ensure_opencode_entry(std::string_view url) {
  auto file = opencode_config_path();
  if (!file) return {};
  const std::string_view mcp[] = {"mcp"};
  const std::string_view entry[] = {"mcp", kMcpEntryName};
  // Returning success without touching the document means nothing to change; the bool that comes
  // back then picks the log message.
  auto written = edit_json_config(*file, [&](JsonTextEdit& document) -> Result<void> {
    if (opencode_entry_current(document, url)) return {};
    if (left_to_other_instance("opencode", entry_url(document, entry))) return {};
    // Creates the "mcp" object when it is missing; an existing entry is replaced where it stands.
    return document.set(mcp, kMcpEntryName, opencode_mcp_entry(url));
  });
  if (!written) return fail(AppError::internal(fmt::format("Failed to update opencode config: {}", written.error().text())));
  if (*written) log()->info("Added Quaverlin MCP config for opencode at {}", file->string());
  else log()->debug("MCP config already present for opencode");
  return {};
}

// With `only_at`, an entry that names another address (another instance's)
// is kept.
Result<void> remove_opencode_entry(std::optional<std::string_view> only_at) {
  auto file = opencode_config_path();
  std::error_code ec;
  // With the error code overload a failed lookup does not throw but counts as no file, hence
  // nothing to remove.
  if (!file || !std::filesystem::exists(*file, ec)) return {};
  const std::string_view mcp[] = {"mcp"};
  const std::string_view entry[] = {"mcp", kMcpEntryName};
  auto written = edit_json_config(*file, [&](JsonTextEdit& document) -> Result<void> {
    // With an address built for port 4000, an entry since rewritten for port 5000 no longer
    // matches and is kept. A missing entry gives "" and is skipped the same way.
    if (only_at && entry_url(document, entry) != *only_at) return {};
    auto removed = document.remove(mcp, kMcpEntryName);
    if (!removed) return fail(removed.error());
    return {};
  });
  if (!written) return fail(AppError::internal(fmt::format("Failed to update opencode config: {}", written.error().text())));
  if (*written) log()->info("Removed Quaverlin MCP config from opencode at {}", file->string());
  else log()->debug("No Quaverlin MCP entry found in opencode config");
  return {};
}

// Only the entry's address and header are ours: other members (the
// auto-approval's "trust") are kept. The entry leaves whole at shutdown, so
// the allowance comes back through ensure_agent_registration.
Result<void> ensure_gemini_entry(std::string_view url) {
  auto file = gemini_settings_path();
  if (!file) return {};
  const std::string_view entry[] = {"mcpServers", kMcpEntryName};
  auto written = edit_json_config(*file, [&](JsonTextEdit& document) -> Result<void> {
    const std::string current = entry_url(document, entry);
    // The address is compared first so that an entry with our url but an outdated header is
    // repaired below rather than checked for another owner.
    if (current != url && left_to_other_instance("gemini-cli", current)) return {};
    const json::Value wanted = gemini_mcp_entry(url);
    // For example, an entry with an old url, the right type, no headers and "trust" gets its url
    // replaced and headers appended, while type and "trust" keep their bytes. Each member is
    // looked up afresh because a set changes the document. With no entry at all, the first set
    // creates it.
    for (const auto& [key, value] : wanted.as_object()) {
      const std::string_view member[] = {"mcpServers", kMcpEntryName, key};
      const json::Value* current = document.find(member);
      if (current != nullptr && *current == value) continue;
      if (auto set = document.set(entry, key, value); !set) return set;
    }
    return {};
  });
  if (!written) return fail(AppError::internal(fmt::format("Failed to update Gemini settings: {}", written.error().text())));
  if (*written) log()->info("Added Quaverlin MCP config for gemini-cli at {}", file->string());
  return {};
}

Result<void> remove_gemini_entry(std::optional<std::string_view> only_at) {
  auto file = gemini_settings_path();
  std::error_code ec;
  if (!file || !std::filesystem::exists(*file, ec)) return {};
  const std::string_view servers[] = {"mcpServers"};
  const std::string_view entry[] = {"mcpServers", kMcpEntryName};
  auto written = edit_json_config(*file, [&](JsonTextEdit& document) -> Result<void> {
    if (only_at && entry_url(document, entry) != *only_at) return {};
    auto removed = document.remove(servers, kMcpEntryName);
    if (!removed) return fail(removed.error());
    return {};
  });
  if (!written) return fail(AppError::internal(fmt::format("Failed to update Gemini settings: {}", written.error().text())));
  return {};
}

// A registration belongs to the agent type, not to one configuration, so two codex entries
// followed by an opencode one give two calls: the first codex and the opencode. The first entry's
// executable path is the one used.
template <class Fn>
void for_first_of_each_type(const std::vector<db::AgentConfig>& configs, Fn fn) {
  std::set<std::string, std::less<>> seen;
  for (const auto& config : configs) {
    if (!seen.insert(config.agent_type).second) continue;
    fn(config);
  }
}

// Removes the CLI's registration when it still names `url`.
Result<void> remove_mcp_entry_via_cli_at(std::string_view program, std::string_view url) {
  auto check = run_agent_cli(program, {"mcp", "get", std::string(kMcpEntryName)});
  // Unlike in the ensure path, a CLI that cannot be run is an error here, since no later step
  // would report it.
  if (!check) return fail(check.error());
  // Only the address decides; the token variable is not looked for, so an entry of ours with an
  // outdated header is removed too.
  if (!check->success() || check->stdout_text.find(url) == std::string::npos) {
    log()->debug("No Quaverlin MCP config of this instance for {}: left as it is", program);
    return {};
  }
  return remove_mcp_entry_via_cli(program);
}

// Removes our registration of the agent type of `config`; with `only_at`,
// only when it names that address. Failures are logged.
void remove_agent_mcp_config(const db::AgentConfig& config, std::optional<std::string_view> only_at) {
  // Once this copy has no registration of the type, what its registration found is moot.
  mcp_auth::record_mcp_server_note(mcp_auth::mcp_registration_note_about(config.agent_type), std::nullopt);
  // Starts out as success, so an agent type without a remover passes the check at the end.
  Result<void> done;
  if (uses_cli_registration(config.agent_type)) {
    // Held to the end of this block, so the check of the address and the removal fall within one
    // turn.
    const auto turn = agent_cli_write_turn(config.agent_type);
    done = only_at ? remove_mcp_entry_via_cli_at(config.executable_path, *only_at)
                   : remove_mcp_entry_via_cli(config.executable_path);
  } else if (config.agent_type == "gemini-cli") {
    done = remove_gemini_entry(only_at);
  } else if (config.agent_type == "opencode") {
    done = remove_opencode_entry(only_at);
  } else {
    log()->debug("No MCP config remover for agent type: {}", config.agent_type);
  }
  // Logged rather than returned, so a failure for one agent type does not keep the others from
  // being removed.
  if (!done) {
    log()->warn("Failed to remove MCP config for {} ({}): {}", config.agent_type, config.executable_path,
                done.error().display());
  }
}

}  // namespace

// Doubled braces are literal in fmt: for a variable named TOKEN this gives "Authorization: Bearer
// ${TOKEN}". The configuration holds the variable's name, not the token.
std::string mcp_authorization_header() { return fmt::format("Authorization: Bearer ${{{}}}", mcp_auth::kTokenEnvVar); }

// The placeholder form differs here: a variable named TOKEN is written as "{env:TOKEN}". Changing
// any member makes existing entries count as outdated.
json::Value opencode_mcp_entry(std::string_view url) {
  return json::Object{{"type", "remote"},
                      {"url", std::string(url)},
                      {"headers", json::Object{{"Authorization", fmt::format("Bearer {{env:{}}}", mcp_auth::kTokenEnvVar)}}}};
}

// Every member listed here is compared and overwritten on its own by ensure_gemini_entry; members
// not listed are left to the user.
json::Value gemini_mcp_entry(std::string_view url) {
  return json::Object{{"url", std::string(url)},
                      {"type", "http"},
                      {"headers", json::Object{{"Authorization", fmt::format("Bearer ${{{}}}", mcp_auth::kTokenEnvVar)}}}};
}

std::vector<std::string> mcp_add_args(std::string_view agent_type, std::string_view url) {
  const std::string name(kMcpEntryName);
  if (agent_type == "claude-code") {
    // The header comes last: the CLI lets a repeatable option take the words
    // after it, which would swallow the name and the address.
    return {"mcp", "add", "--transport", "http", "--scope", "user", name, std::string(url), "--header",
            mcp_authorization_header()};
  }
  // This CLI takes the bare variable name instead of a header with a placeholder.
  if (agent_type == "codex") {
    return {"mcp", "add", name, "--url", std::string(url), "--bearer-token-env-var", std::string(mcp_auth::kTokenEnvVar)};
  }
  // A type added to uses_cli_registration needs its arguments above, or the CLI would be run with
  // none.
  return {};
}

Result<void> ensure_agent_mcp_config(std::string_view agent_type, std::string_view executable_path) {
  const auto port = mcp_auth::listening_mcp_server_port();
  // An error rather than a quiet success, so ensure_agent_registration stops here too and does not
  // go on to the auto-approval.
  if (!port) {
    return fail(AppError::invalid_operation(
        "The MCP server is not listening, so the agent's registration of it is left as it is"));
  }
  // Built from the live port, so an entry left from a run on another port does not compare as
  // current.
  const std::string url = mcp_auth::mcp_server_url(*port);
  // Said again below when the registration is still another copy's.
  mcp_auth::record_mcp_server_note(mcp_auth::mcp_registration_note_about(agent_type), std::nullopt);
  if (uses_cli_registration(agent_type)) {
    // The CLI rewrites its file in the turn of our edits of it; the turn
    // ends before the confined copy below is edited.
    auto done = [&] {
      const auto turn = agent_cli_write_turn(agent_type);
      return ensure_mcp_entry_via_cli(agent_type, executable_path, mcp_add_args(agent_type, url), url);
    }();
    // A confined Claude Code reads its configuration folder's copy, which a
    // sandbox started before this registration already has bound.
    if (done && agent_type == "claude-code") {
      if (auto copied = prepare_claude_config_folder(); !copied) {
        log()->warn("Claude Code's sandbox configuration was not brought in step: {}", copied.error().display());
      }
    }
    // Still the registration's own result: trouble with the sandbox copy was only logged.
    return done;
  }
  if (agent_type == "gemini-cli") return ensure_gemini_entry(url);
  if (agent_type == "opencode") return ensure_opencode_entry(url);
  log()->debug("No MCP config ensurer for agent type: {}", agent_type);
  return {};
}

Result<void> ensure_agent_registration(const db::AgentConfig& config) {
  if (auto done = ensure_agent_mcp_config(config.agent_type, config.executable_path); !done) return done;
  // The allowance is part of the entry for this type only, and comes after the entry has been
  // ensured.
  if (!config.auto_approve_tools || config.agent_type != "gemini-cli") return {};
  return enable_tool_auto_approval(config.agent_type);
}

// Takes no write turn itself: the callers here already hold one. A non-zero exit counts as nothing
// to remove, so only a CLI that could not be run is an error.
Result<void> remove_mcp_entry_via_cli(std::string_view program) {
  auto removed = run_agent_cli(program, {"mcp", "remove", std::string(kMcpEntryName)});
  if (!removed) return fail(removed.error());
  if (!removed->success()) {
    log()->debug("MCP config removal returned non-zero for {} (may not exist): {}", program, cli_error_text(*removed));
  } else {
    log()->info("Removed Quaverlin MCP config for {} via CLI", program);
  }
  return {};
}

// A failure is logged for its agent type and the loop goes on to the next.
void ensure_agent_mcp_configs(const std::vector<db::AgentConfig>& configs) {
  for_first_of_each_type(configs, [](const db::AgentConfig& config) {
    if (auto done = ensure_agent_registration(config); !done) {
      log()->warn("Failed to ensure MCP config for {} ({}): {}", config.agent_type, config.executable_path,
                  done.error().display());
    }
  });
}

// No address is given, so the entry goes whatever server it names.
void remove_agent_mcp_configs(const std::vector<db::AgentConfig>& configs) {
  for_first_of_each_type(configs, [](const db::AgentConfig& config) { remove_agent_mcp_config(config, std::nullopt); });
}

// The port comes from the caller rather than from the listening server, so this also works once
// the server has stopped. The url is built by the same function as at registration, which is what
// lets the two be compared as text.
void withdraw_agent_mcp_config(const db::AgentConfig& config, std::uint16_t port) {
  remove_agent_mcp_config(config, mcp_auth::mcp_server_url(port));
}

}  // namespace quaverlin::agent_configs
