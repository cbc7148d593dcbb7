#include "mcp_server_commands/mcp_server_commands.hpp"

#include <algorithm>
#include <functional>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/command_row.hpp"
#include "db/agent_configs.hpp"
#include "db/mcp_servers.hpp"
#include "db/projects.hpp"
#include "db/transaction.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/agents.hpp"
#include "ids/random_ids.hpp"
#include "json/parse.hpp"
#include "logging/logger.hpp"
#include "mcp_servers/agent_sync.hpp"
#include "text/secret_mask.hpp"
#include "text/unicode_chars.hpp"
#include "mcp_servers/env_values.hpp"
#include "mcp_servers/stored_servers.hpp"
#include "mcp_server_commands/project_env.hpp"
#include "mcp_server_commands/recommendations.hpp"
#include "projects/config_branch.hpp"
#include "projects/refs_fetch_lock.hpp"
#include "projects/url_redaction.hpp"
#include "runtime/keyed_mutex.hpp"
#include "session_registry/session_manager.hpp"
#include "time/clock.hpp"

namespace quaverlin::mcp_server_commands {

using app::AppState;
namespace fs = std::filesystem;

namespace {

std::string string_list_json(const std::vector<std::string>& items) { return records::to_json(items); }

AppError not_found(std::string_view id) { return AppError::not_found(fmt::format("MCP server '{}' not found", id)); }

// A server's agent entries and its row change in one turn at a time: a
// resync or a values update that read the row before a removal would
// otherwise write the removed server, values and all, back into the agents.
// Keyed by the registry name, which names the entries: a server added again
// under its name takes a new row.
runtime::KeyedMutex<std::string>::Guard wait_for_server_turn(const std::string& registry_name) {
  static runtime::KeyedMutex<std::string> turns;
  return turns.lock(registry_name);
}

// The row is gone although its entries were just written (a removal that
// takes no turn, as a project's deletion does): they come out again, so that
// no agent runs a server nothing lists.
void take_entries_back(const std::vector<db::AgentConfig>& configs, const mcp_servers::McpServerSpec& spec,
                       std::vector<std::string> synced) {
  const mcp_servers::McpServerRemoval removal{spec.registry_name, spec.project_dir, spec.project_id,
                                              std::move(synced), spec.plain_entry_too, spec.sessions};
  if (const auto left = mcp_servers::remove_mcp_server_from_agents(configs, removal); !left.empty()) {
    logging::logger("quaverlin_lib::mcp_servers")
        ->warn("The removed MCP server {} is still configured for {}", spec.registry_name,
               mcp_servers::describe_failures(left));
  }
}

// A share of the project's deletion lock (the one it holds alone from before
// its sessions end until its rows are gone), held while a server of the
// project is written into the agents and its row and recommendation change.
// The deletion takes the servers out of the agents before the rows go: a
// server written in between would stay there, values and all, with no row to
// list it. So while a deletion holds the lock, or waits for it, the change is
// refused; a change under way holds the deletion off until it is done. Never
// waited for, so that a holder of the project's other locks cannot wait
// behind the deletion. A global server needs none.
struct ProjectDeletionShare {
  std::shared_ptr<runtime::WriterPreferringSharedMutex> mutex;
  std::shared_lock<runtime::WriterPreferringSharedMutex> lock;
};

Result<ProjectDeletionShare> share_project_against_deletion(const std::optional<std::string>& project_id) {
  ProjectDeletionShare share;
  if (!project_id) return share;
  share.mutex = projects::project_refs_fetch_lock(*project_id);
  share.lock = std::shared_lock(*share.mutex, std::try_to_lock);
  if (!share.lock.owns_lock()) {
    return fail(AppError::invalid_operation("The project is being deleted: its MCP servers cannot be changed"));
  }
  return share;
}

void bring_claude_sandbox_copies_in_step_or_warn(const std::vector<db::AgentConfig>& configs,
                                                 const std::vector<std::string>& named) {
  if (auto copied = mcp_servers::bring_claude_sandbox_copies_in_step(configs, named); !copied) {
    logging::logger("quaverlin_lib::mcp_servers")
        ->warn("Claude Code's sandbox configuration was not brought in step: {}", copied.error().display());
  }
}

// The agent types just written kept on the row. When that fails (the row is
// gone, or the write), the entries come out again: no agent runs a server,
// or its values, that the row does not name.
Result<bool> keep_synced_agents(const db::DbHandle& db, const std::string& id,
                                const std::vector<db::AgentConfig>& configs, const mcp_servers::McpServerSpec& spec,
                                const std::vector<std::string>& synced) {
  auto kept = db::set_mcp_server_synced_agents(db, id, string_list_json(synced));
  if (!kept || !*kept) take_entries_back(configs, spec, synced);
  return kept;
}

// A project server's values as the agents get them: their placeholders
// expanded against the project's values.
std::vector<McpEnvVarValue> values_for_agents(std::vector<McpEnvVarValue> values,
                                             const std::map<std::string, std::string>& project_env) {
  for (auto& value : values) value.value = mcp_servers::substitute_env_placeholders(value.value, project_env);
  return values;
}

// Each session's values: the stored ones expanded against its own
// session's, not another session's (another session's app).
std::map<fs::path, mcp_servers::FolderValues> worktree_values(const std::vector<McpEnvVarValue>& stored,
                                                              const ProjectEnvValues& env,
                                                              const std::vector<mcp_servers::ProjectSession>& sessions) {
  std::map<fs::path, mcp_servers::FolderValues> out;
  for (const auto& session : sessions) {
    const auto& own = env.of_worktree(session.worktree);
    out.insert_or_assign(session.worktree, mcp_servers::FolderValues{values_for_agents(stored, own), own});
  }
  return out;
}

// A project's server's values: in the entries that every session reads with
// nothing of one session's (the agent fills those in from its own
// environment), and in each session's own with its session's. The server's
// sessions are already set.
void give_project_values(mcp_servers::McpServerSpec& spec, const std::vector<McpEnvVarValue>& stored,
                         const ProjectEnvValues& env) {
  spec.env_vars = values_for_agents(stored, env.shared);
  spec.project_env = env.files;
  spec.worktree_values = worktree_values(stored, env, spec.sessions);
}

Result<std::optional<std::string>> sealed_values(const AppState& state, const std::vector<McpEnvVarValue>& values) {
  if (values.empty()) return std::optional<std::string>{};
  auto sealed = mcp_servers::encrypt_env_vars(values, state.data_dir());
  if (!sealed) return fail(AppError::internal(sealed.error()));
  return std::optional<std::string>(std::move(*sealed));
}

// The agent types a row names after the server was written again: those
// written now, then every one it named before. One that was not written now
// (its configuration is gone, or the write failed) may still hold the
// earlier entry, and a removal finds it by this list; only a removal takes a
// type out.
std::vector<std::string> synced_after(std::vector<std::string> written, const std::vector<std::string>& before) {
  for (const auto& agent_type : before) {
    if (std::ranges::find(written, agent_type) == written.end()) written.push_back(agent_type);
  }
  return written;
}

// Whether a name (of an option without its dashes, a query parameter, a
// header or an environment variable) names a credential: its last word,
// words parted by "-", "_" or a change to upper case ("tavilyApiKey",
// "accessToken", "X-Api-Key", "key").
bool names_secret(std::string_view name) {
  std::string words;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i > 0 && c >= 'A' && c <= 'Z' && ((name[i - 1] >= 'a' && name[i - 1] <= 'z') || text::is_ascii_digit(name[i - 1]))) {
      words += '-';
    }
    words += c == '_' ? '-' : text::ascii_lower(c);
  }
  for (const std::string word :
       {"token", "key", "apikey", "password", "passwd", "pwd", "secret", "auth", "credential", "credentials",
        "signature", "sig"}) {
    if (words == word || words.ends_with("-" + word)) return true;
  }
  return false;
}

bool names_authorization(std::string_view lower_header) {
  return lower_header == "authorization" || lower_header == "proxy-authorization";
}

// Where in a header's value its credential begins: after the scheme of an
// Authorization header ("Bearer …"), so that the scheme stays readable.
std::size_t header_credential_start(std::string_view lower_header, std::string_view value) {
  if (!names_authorization(lower_header)) return 0;
  const auto space = value.find(' ');
  const auto credential = space == std::string_view::npos ? space : value.find_first_not_of(' ', space);
  return credential == std::string_view::npos ? 0 : credential;
}

// Each credential a command line or an address holds, as `replace` gives it
// back: the value of an option that names one (the next argument, or what
// follows "="), the user name and password of an address (an empty
// replacement drops them with their "@"), the value of a query parameter
// that names one, of a header given with -H/--header that carries one
// (Authorization, Cookie, X-Api-Key…), and of an environment variable given
// with -e/--env that names one. `key` tells which it is: the option, the
// address without its user name and password, the address up to its query
// with the parameter, the option with the header or variable. The pieces
// keep their places.
using CredentialReplacement = std::function<std::string(std::string_view key, std::string_view credential)>;
std::vector<std::string> replace_credentials(const std::vector<std::string>& pieces,
                                             const CredentialReplacement& replace) {
  const auto names_credential = [](std::string_view option) {
    const auto start = option.find_first_not_of('-');
    if (start == 0 || start == std::string_view::npos) return false;
    return names_secret(option.substr(start));
  };
  const auto replace_userinfo = [&](const std::string& arg) {
    std::string without = projects::url_without_userinfo(arg);
    if (without.size() == arg.size()) return arg;
    const auto start = arg.find("://") + 3;
    const auto userinfo = std::string_view(arg).substr(start, arg.size() - without.size() - 1);
    // Keyed by the address without its query, whose credentials differ
    // between a masked and a stored one.
    const std::string replaced = replace(without.substr(0, without.find_first_of("?#", without.find("://"))), userinfo);
    if (replaced.empty()) return without;
    return arg.substr(0, start) + replaced + arg.substr(start + userinfo.size());
  };
  // `original` is the piece before its user name and password were
  // replaced, `arg` after: the keys of the query's credentials come from the
  // address without them, so that a masked and a stored one meet.
  const auto replace_query = [&](const std::string& original, std::string arg) {
    const auto scheme = arg.find("://");
    if (scheme == std::string::npos) return arg;
    const auto query = arg.find('?', scheme);
    if (query == std::string::npos) return arg;
    const std::string plain = projects::url_without_userinfo(original);
    const std::string base = plain.substr(0, plain.find('?', plain.find("://")));
    auto end_of_query = std::min(arg.find('#', query), arg.size());
    for (auto at = query + 1; at < end_of_query;) {
      auto item_end = std::min(arg.find('&', at), end_of_query);
      const auto equals = arg.find('=', at);
      if (equals < item_end && names_secret(std::string_view(arg).substr(at, equals - at))) {
        const auto old_size = item_end - equals - 1;
        const std::string replaced =
            replace(base + "?" + arg.substr(at, equals - at), std::string_view(arg).substr(equals + 1, old_size));
        arg.replace(equals + 1, old_size, replaced);
        item_end = item_end - old_size + replaced.size();
        end_of_query = end_of_query - old_size + replaced.size();
      }
      at = item_end + 1;
    }
    return arg;
  };
  enum class ValueOf { credential, header, variable };
  const auto option_taking = [](std::string_view option) -> std::optional<ValueOf> {
    if (option == "-H" || option == "--header") return ValueOf::header;
    if (option == "-e" || option == "--env") return ValueOf::variable;
    return std::nullopt;
  };
  // The value of -H/--header or -e/--env, its credential replaced.
  const auto replace_in_value = [&](ValueOf kind, std::string_view option, std::string_view value) {
    const char separator = kind == ValueOf::header ? ':' : '=';
    const auto at = value.find(separator);
    if (at == std::string_view::npos) return std::string(value);
    const std::string_view name = value.substr(0, at);
    auto trimmed = name;
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
    std::string lower(trimmed);
    std::ranges::transform(lower, lower.begin(), text::ascii_lower);
    const bool secret =
        names_secret(trimmed) || (kind == ValueOf::header && (names_authorization(lower) || lower == "cookie"));
    if (!secret) return std::string(value);
    auto begin = at + 1;
    if (kind == ValueOf::header) {
      while (begin < value.size() && value[begin] == ' ') ++begin;
      begin += header_credential_start(lower, value.substr(begin));
    }
    const std::string key = fmt::format("{} {}", option, kind == ValueOf::header ? lower : std::string(trimmed));
    return std::string(value.substr(0, begin)) + replace(key, value.substr(begin));
  };
  std::vector<std::string> out;
  std::optional<std::pair<ValueOf, std::string>> value_of;  // the option the next piece is the value of
  for (const auto& arg : pieces) {
    if (value_of) {
      const auto [kind, option] = *std::exchange(value_of, std::nullopt);
      out.push_back(kind == ValueOf::credential ? replace(option, arg) : replace_in_value(kind, option, arg));
      continue;
    }
    if (const auto equals = arg.find('='); equals != std::string::npos) {
      const std::string_view option = std::string_view(arg).substr(0, equals);
      if (names_credential(option)) {
        out.push_back(arg.substr(0, equals + 1) + replace(option, std::string_view(arg).substr(equals + 1)));
        continue;
      }
      if (const auto kind = option_taking(option); kind && option.starts_with("--")) {
        out.push_back(arg.substr(0, equals + 1) + replace_in_value(*kind, option, std::string_view(arg).substr(equals + 1)));
        continue;
      }
    }
    if (names_credential(arg)) value_of.emplace(ValueOf::credential, arg);
    if (const auto kind = option_taking(arg)) value_of.emplace(*kind, arg);
    out.push_back(replace_query(arg, replace_userinfo(arg)));
  }
  return out;
}

// Whether the value is nothing but references to the project's values
// ("${NAME}", one or more, side by side): then it holds no text of its own.
bool only_placeholders(std::string_view value) {
  const auto name_char = [](char c) { return text::is_ascii_letter(c) || text::is_ascii_digit(c) || c == '_'; };
  if (value.empty()) return false;
  while (!value.empty()) {
    if (!value.starts_with("${")) return false;
    const auto close = value.find('}');
    if (close == std::string_view::npos || close == 2) return false;
    if (!std::ranges::all_of(value.substr(2, close - 2), name_char)) return false;
    value.remove_prefix(close + 1);
  }
  return true;
}

// Whether a server's value goes into its recommendation, which is pushed
// with the project's configuration: one that names the project's values. A
// secret one only when it is nothing but such names: any text of its own
// (a password in an address, a token beside a name) stays on this device.
bool recommended_value(const McpEnvVarValue& value) {
  if (value.is_secret) return only_placeholders(value.value);
  return value.value.find("${") != std::string::npos;
}

// What the project's other users are given of a server's arguments: no
// credential, its place left an empty text.
std::vector<std::string> shared_args(const std::vector<std::string>& args) {
  return replace_credentials(args, [](std::string_view, std::string_view) { return std::string(); });
}

// A stored command line (one piece per line) or address as answers carry
// it: its credentials masked as secret values are, so that no client of the
// command table (the web remote's among them) holds them.
std::optional<std::string> shown_line(const std::optional<std::string>& stored) {
  if (!stored) return stored;
  const auto shown = replace_credentials(mcp_servers::command_line_pieces(*stored), [](std::string_view,
                                                                                     std::string_view credential) {
    return text::mask_secret(credential);
  });
  return fmt::format("{}", fmt::join(shown, "\n"));
}

// The pieces sent again for a stored server: a credential sent back as the
// answers showed it (masked) is the stored one, taken in turn from those of
// the same option or address. One at another address stays as sent.
std::vector<std::string> with_kept_credentials(const std::vector<std::string>& sent,
                                               const std::optional<std::string>& stored) {
  if (!stored) return sent;
  std::vector<std::pair<std::string, std::string>> kept;
  (void)replace_credentials(mcp_servers::command_line_pieces(*stored),
                            [&](std::string_view key, std::string_view credential) {
                              kept.emplace_back(key, credential);
                              return std::string(credential);
                            });
  return replace_credentials(sent, [&](std::string_view key, std::string_view credential) {
    const auto same = std::ranges::find_if(kept, [&](const auto& entry) { return entry.first == key; });
    if (same == kept.end()) return std::string(credential);
    std::string value = std::move(same->second);
    kept.erase(same);
    return credential == text::mask_secret(value) ? value : std::string(credential);
  });
}

void emit_changed(AppState& state, const std::optional<std::string>& project_id) {
  events::emit_event(state.events(), events::names::mcp_servers_changed,
                     events::payloads::McpServersChangedPayload{project_id});
}


// Values as an answer carries them: a secret one masked, so that no client
// of the command table (the web remote's among them) ever holds the key.
std::vector<McpEnvVarValue> shown_values(std::vector<McpEnvVarValue> values) {
  for (auto& value : values) {
    if (value.is_secret) value.value = text::mask_secret(value.value);
  }
  return values;
}

// The configured agents the server does not reach, said with the choice
// that reaches them: Gemini CLI and Codex no project's server (Gemini CLI
// has no settings per folder, Codex one list for every project), Codex no
// server-sent events.
std::vector<std::string> not_reached_warnings(const std::vector<db::AgentConfig>& configs, bool project,
                                              std::string_view transport_type) {
  std::vector<std::string> warnings;
  const auto configured = [&](std::string_view type) {
    return std::ranges::any_of(configs, [&](const db::AgentConfig& config) { return config.agent_type == type; });
  };
  if (project && configured("gemini-cli")) {
    warnings.emplace_back(
        "Gemini CLI does not get this server: it has no settings per project folder. Add the server for All projects "
        "to use it in Gemini CLI.");
  }
  if (project && configured("codex")) {
    warnings.emplace_back(
        "Codex does not get this server: its MCP servers are shared by every project, so a project's server (and "
        "its values) would reach the others' sessions too. Add the server for All projects to use it in Codex.");
  } else if (configured("codex") && !mcp_servers::takes_transport("codex", transport_type)) {
    warnings.emplace_back(
        "Codex does not get this server: it connects to streamable HTTP servers only, not to server-sent events.");
  }
  return warnings;
}

// How the stored server is written into the agents with `env_vars` (opened):
// in its scope, and for a project's server with its project's and each
// session's values.
Result<mcp_servers::McpServerSpec> stored_server_spec(AppState& state, const db::DbHandle& db,
                                                      const db::McpServerRow& server,
                                                      const std::vector<McpEnvVarValue>& env_vars) {
  auto folder = mcp_servers::server_project_dir(db, server.project_id);
  if (!folder) return fail(folder.error());
  mcp_servers::McpServerSpec spec{server.registry_name, server.transport_type, server.package_identifier,
                                  server.package_registry_type, server.remote_url, env_vars, *folder,
                                  std::nullopt, server.project_id};
  auto plain_free = mcp_servers::plain_name_free(db, server.registry_name, server.project_id);
  if (!plain_free) return fail(plain_free.error());
  spec.plain_entry_too = *plain_free;
  auto sessions = mcp_servers::project_sessions(db, server.project_id);
  if (!sessions) return fail(sessions.error());
  spec.sessions = std::move(*sessions);
  if (server.project_id) {
    auto collected = collect_project_folder_env_values(state, *server.project_id);
    if (!collected) return fail(collected.error());
    give_project_values(spec, env_vars, *collected);
  }
  return spec;
}

}  // namespace

InstalledMcpServer map_installed_mcp_server(db::McpServerRow row, const fs::path& data_dir) {
  InstalledMcpServer server{std::move(row.id),
                            std::move(row.registry_name),
                            std::move(row.title),
                            std::move(row.description),
                            std::move(row.version),
                            std::move(row.transport_type),
                            shown_line(row.package_identifier),
                            shown_line(row.remote_url),
                            std::move(row.repository_url),
                            std::move(row.icon_url),
                            {},
                            mcp_servers::read_synced_agents(row.synced_agents),
                            std::move(row.project_id),
                            std::move(row.installed_at),
                            {}};
  if (row.encrypted_env_vars) {
    if (auto values = mcp_servers::decrypt_env_vars(*row.encrypted_env_vars, data_dir)) {
      server.env_vars = shown_values(std::move(*values));
    }
  }
  return server;
}

Result<InstalledMcpServer> add_custom_mcp_server(AppState& state, std::string name, std::string transport_type,
                                                 std::optional<std::string> command,
                                                 std::optional<std::vector<std::string>> args,
                                                 std::optional<std::string> url, std::vector<McpEnvVarValue> env_vars,
                                                 std::optional<std::string> project_id) {
  const auto blank = [](const std::optional<std::string>& value) {
    return !value || text::trim_white_space(*value).empty();
  };
  if (blank(name)) return fail(AppError::internal("Server name is required"));
  const std::string slug = mcp_servers::mcp_server_slug(name);
  if (slug.empty()) return fail(AppError::invalid_operation("The server's name needs a letter or a digit"));
  mcp_servers::McpServerSpec spec;
  spec.registry_name = "quaverlin-custom/" + slug;
  spec.transport_type = transport_type;
  if (transport_type == "stdio") {
    if (blank(command)) return fail(AppError::internal("Command is required for stdio transport"));
    std::vector<std::string> line{*command};
    if (args) line.insert(line.end(), args->begin(), args->end());
    // The stored form puts one piece per line: a line break inside one would
    // reach the agents as two arguments.
    for (const auto& piece : line) {
      if (piece.find_first_of("\r\n") != std::string::npos) {
        return fail(AppError::invalid_operation("The command and its arguments cannot hold a line break"));
      }
    }
    spec.package_identifier = fmt::format("{}", fmt::join(line, "\n"));
    spec.package_registry_type = "custom";
  } else if (transport_type == "sse" || transport_type == "streamable-http") {
    if (blank(url)) return fail(AppError::internal("URL is required for remote transport"));
    spec.remote_url = url;
  } else {
    return fail(AppError::internal("Unsupported transport type: " + transport_type));
  }
  auto sealed = sealed_values(state, env_vars);
  if (!sealed) return fail(sealed.error());
  auto db = state.db().get();
  if (!db) return fail(db.error());
  const auto share = share_project_against_deletion(project_id);
  if (!share) return fail(share.error());
  const auto turn = wait_for_server_turn(spec.registry_name);
  auto folder = mcp_servers::server_project_dir(*db, project_id);
  if (!folder) return fail(folder.error());
  struct Existing {
    std::string id, title;
    std::vector<std::string> synced_agents;
    std::optional<std::string> package_identifier, remote_url;
  };
  const auto existing_of = [](db::Row& r) {
    return Existing{r.text("id"), r.text("title"), mcp_servers::read_synced_agents(r.optional_text("synced_agents")),
                    r.optional_text("package_identifier"), r.optional_text("remote_url")};
  };
  auto existing = project_id ? db->pool->fetch_optional(
                                   "SELECT id, title, synced_agents, package_identifier, remote_url FROM mcp_servers "
                                   "WHERE registry_name = ? AND project_id = ?",
                                   {spec.registry_name, *project_id}, existing_of)
                             : db->pool->fetch_optional(
                                   "SELECT id, title, synced_agents, package_identifier, remote_url FROM mcp_servers "
                                   "WHERE registry_name = ? AND project_id IS NULL",
                                   {spec.registry_name}, existing_of);
  if (!existing) return fail(existing.error());
  // The same name again (in any letter case) replaces that server; another
  // name that comes to the same short name would silently take the other
  // server's place (and its stored values).
  const auto folded = [](std::string_view text) {
    std::string out(text::trim_white_space(text));
    std::ranges::transform(out, out.begin(), text::ascii_lower);
    return out;
  };
  if (*existing && folded((*existing)->title) != folded(name)) {
    return fail(AppError::invalid_operation(fmt::format(
        "The MCP server '{}' already has the short name '{}': pick another name, or remove that server first.",
        (*existing)->title, slug)));
  }
  // Sent again as the answers showed it, a credential of the command line or
  // the address keeps its stored value.
  if (*existing && spec.package_identifier) {
    std::vector<std::string> line{*command};
    if (args) line.insert(line.end(), args->begin(), args->end());
    line = with_kept_credentials(line, (*existing)->package_identifier);
    command = line.front();
    if (args) args.emplace(line.begin() + 1, line.end());
    spec.package_identifier = fmt::format("{}", fmt::join(line, "\n"));
  }
  if (*existing && spec.remote_url) {
    url = with_kept_credentials({*url}, (*existing)->remote_url).front();
    spec.remote_url = url;
  }
  spec.project_dir = *folder;
  spec.project_id = project_id;
  auto plain_free = mcp_servers::plain_name_free(*db, spec.registry_name, project_id);
  if (!plain_free) return fail(plain_free.error());
  spec.plain_entry_too = *plain_free;
  auto sessions = mcp_servers::project_sessions(*db, project_id);
  if (!sessions) return fail(sessions.error());
  spec.sessions = std::move(*sessions);
  spec.env_vars = env_vars;
  if (project_id) {
    auto collected = collect_project_folder_env_values(state, *project_id);
    if (!collected) return fail(collected.error());
    give_project_values(spec, env_vars, *collected);
  }
  auto configs = db::fetch_agent_configs(*db->pool);
  if (!configs) return fail(configs.error());

  // The row first, the earlier one replaced in the same transaction: a
  // failure leaves that row, and the agents, as they were. Until the agents
  // are written it names those the earlier entry is in.
  const std::string id = ids::new_uuid_v4();
  const std::string now = time::now_rfc3339();
  const std::vector<std::string> earlier = *existing ? (*existing)->synced_agents : std::vector<std::string>{};
  {
    const db::WriteGuard guard = db::lock_db_writes(*db);
    auto tx = db::Transaction::begin(*db->pool);
    if (!tx) return fail(tx.error());
    if (*existing) {
      auto deleted = tx->connection().execute("DELETE FROM mcp_servers WHERE id = ?", {(*existing)->id});
      if (!deleted) return fail(deleted.error());
    }
    auto inserted = tx->connection().execute(
        "INSERT INTO mcp_servers (id, registry_name, title, description, version, transport_type, package_identifier, "
        "package_registry_type, remote_url, registry_data, encrypted_env_vars, synced_agents, repository_url, "
        "website_url, icon_url, project_id, installed_at, updated_at) "
        "VALUES (?, ?, ?, NULL, '0.0.0', ?, ?, ?, ?, '{}', ?, ?, NULL, NULL, NULL, ?, ?, ?)",
        {id, spec.registry_name, name, transport_type, spec.package_identifier, spec.package_registry_type,
         spec.remote_url, *sealed, string_list_json(earlier), project_id, now, now});
    if (!inserted) return fail(inserted.error());
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
  }
  const auto synced = synced_after(mcp_servers::sync_mcp_server_to_agents(*configs, spec), earlier);
  auto kept = keep_synced_agents(*db, id, *configs, spec, synced);
  bring_claude_sandbox_copies_in_step_or_warn(*configs, synced);
  if (!kept) return fail(kept.error());
  if (!*kept) return fail(not_found(id));
  if (*folder) {
    project_config::McpServerRecommendation recommendation;
    recommendation.registry_name = spec.registry_name;
    recommendation.title = name;
    recommendation.transport_type = transport_type;
    for (const auto& value : env_vars) {
      if (recommended_value(value)) recommendation.env_mappings.push_back({value.name, value.value});
    }
    recommendation.command = command;
    // The recommendation is pushed with the project's configuration: a user
    // name and password (a token) in the address or the arguments stay on
    // this device.
    if (args) recommendation.args = shared_args(*args);
    if (url) recommendation.url = shared_args({*url}).front();
    // The recommendation is a courtesy to the project's other users; the
    // server is installed whether or not it can be recorded.
    if (auto recorded = add_mcp_server_recommendation(**folder, recommendation); !recorded) {
      logging::logger("quaverlin_lib::mcp_servers")
          ->warn("The MCP server {} was not recorded in the project's configuration: {}", name,
                 recorded.error().display());
    }
  }
  emit_changed(state, project_id);
  return InstalledMcpServer{id,   spec.registry_name, name, std::nullopt, "0.0.0", transport_type,
                            shown_line(spec.package_identifier), shown_line(spec.remote_url), std::nullopt, std::nullopt,
                            shown_values(std::move(env_vars)), synced, project_id, now,
                            not_reached_warnings(*configs, project_id.has_value(), transport_type)};
}

Result<void> remove_mcp_server(AppState& state, std::string id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto row = db::fetch_mcp_server(*db->pool, id);
  if (!row) return fail(row.error());
  if (!*row) return fail(not_found(id));
  const auto share = share_project_against_deletion((*row)->project_id);
  if (!share) return fail(share.error());
  // Read again in the turn: the agents it was written for since count too.
  const auto turn = wait_for_server_turn((*row)->registry_name);
  row = db::fetch_mcp_server(*db->pool, id);
  if (!row) return fail(row.error());
  if (!*row) return fail(not_found(id));
  auto removal = mcp_servers::removal_of(*db, **row);
  if (!removal) return fail(removal.error());
  const auto& folder = removal->project_dir;
  auto configs = db::fetch_agent_configs(*db->pool);
  if (!configs) return fail(configs.error());
  // An agent that still runs the server (with its secrets) keeps the row, so
  // that the removal can be asked again once the agent is fixed.
  if (const auto left = mcp_servers::remove_mcp_server_from_agents(*configs, *removal); !left.empty()) {
    return fail(AppError::environmental(
        fmt::format("The MCP server {} is still configured for {}; it stays installed, so that its removal can be "
                    "tried again",
                    (*row)->title, mcp_servers::describe_failures(left))));
  }
  // So does a sandboxed Claude Code's copy that still holds it.
  if (auto copied = mcp_servers::bring_claude_sandbox_copies_in_step(*configs, removal->synced_agents); !copied) {
    return fail(AppError::environmental(
        fmt::format("The MCP server {} is still configured for claude-code ({}); it stays installed, so that its "
                    "removal can be tried again",
                    (*row)->title, copied.error().text())));
  }
  if (auto deleted = db::delete_mcp_server_row(*db, id); !deleted) return fail(deleted.error());
  if (folder) (void)remove_mcp_server_recommendation(*folder, (*row)->registry_name);
  emit_changed(state, (*row)->project_id);
  return {};
}

Result<void> update_mcp_server_env_vars(AppState& state, std::string id, std::vector<McpEnvVarValue> env_vars) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto row = db::fetch_mcp_server(*db->pool, id);
  if (!row) return fail(row.error());
  if (!*row) return fail(not_found(id));
  const auto share = share_project_against_deletion((*row)->project_id);
  if (!share) return fail(share.error());
  // A removal that came first leaves nothing to write to the agents.
  const auto turn = wait_for_server_turn((*row)->registry_name);
  row = db::fetch_mcp_server(*db->pool, id);
  if (!row) return fail(row.error());
  if (!*row) return fail(not_found(id));
  // A secret sent back as the answers showed it (masked) keeps its stored
  // value, and stays a secret whatever flag came with it: else the next
  // answer would carry it in the clear.
  if ((*row)->encrypted_env_vars) {
    if (auto stored = mcp_servers::decrypt_env_vars(*(*row)->encrypted_env_vars, state.data_dir())) {
      for (auto& value : env_vars) {
        auto same = std::find_if(stored->begin(), stored->end(), [&](const McpEnvVarValue& kept) {
          return kept.name == value.name && kept.is_secret;
        });
        if (same != stored->end() && value.value == text::mask_secret(same->value)) {
          value.value = same->value;
          value.is_secret = true;
        }
      }
    }
  }
  auto sealed = sealed_values(state, env_vars);
  if (!sealed) return fail(sealed.error());
  auto stored = db::execute_write(*db, "UPDATE mcp_servers SET encrypted_env_vars = ?, updated_at = ? WHERE id = ?",
                                  {*sealed, time::now_rfc3339(), id});
  if (!stored) return fail(stored.error());
  if (*stored == 0) return fail(not_found(id));
  const db::McpServerRow& server = **row;
  auto spec = stored_server_spec(state, *db, server, env_vars);
  if (!spec) return fail(spec.error());
  auto configs = db::fetch_agent_configs(*db->pool);
  if (!configs) return fail(configs.error());
  const auto synced = synced_after(mcp_servers::sync_mcp_server_to_agents(*configs, *spec),
                                   mcp_servers::read_synced_agents(server.synced_agents));
  auto kept = keep_synced_agents(*db, id, *configs, *spec, synced);
  bring_claude_sandbox_copies_in_step_or_warn(*configs, synced);
  if (!kept) return fail(kept.error());
  if (!*kept) return fail(not_found(id));
  emit_changed(state, server.project_id);
  return {};
}

void remove_mcp_servers_of_agent_type(AppState& state, const std::string& agent_type) {
  const auto warn = [&](std::string_view what, const AppError& error) {
    logging::logger("quaverlin_lib::mcp_servers")
        ->warn("MCP servers of the deleted agent {}: {}: {}", agent_type, what, error.display());
  };
  auto db = state.db().get();
  if (!db) return warn("no database", db.error());
  auto rows = db::fetch_all_mcp_servers(*db->pool);
  if (!rows) return warn("not listed", rows.error());
  bool taken_out = false;
  for (const auto& listed : *rows) {
    const auto named = mcp_servers::read_synced_agents(listed.synced_agents);
    if (std::ranges::find(named, agent_type) == named.end()) continue;
    const auto turn = wait_for_server_turn(listed.registry_name);
    auto fresh = db::fetch_mcp_server(*db->pool, listed.id);
    if (!fresh) {
      warn(listed.title, fresh.error());
      continue;
    }
    if (!*fresh) continue;  // removed meanwhile, from every agent
    const db::McpServerRow& row = **fresh;
    auto kept = mcp_servers::read_synced_agents(row.synced_agents);
    if (std::ranges::find(kept, agent_type) == kept.end()) continue;
    auto removal = mcp_servers::removal_of(*db, row);
    if (!removal) {
      warn(row.title, removal.error());
      continue;
    }
    // Only this type's entry: the other agents keep theirs.
    removal->synced_agents = {agent_type};
    if (!mcp_servers::remove_mcp_server_from_agents({}, *removal).empty()) continue;  // logged; the row keeps the type
    std::erase(kept, agent_type);
    taken_out = true;
    if (auto stored = db::set_mcp_server_synced_agents(*db, row.id, string_list_json(kept)); !stored) {
      warn(row.title, stored.error());
      continue;
    }
    emit_changed(state, row.project_id);
  }
  if (taken_out) bring_claude_sandbox_copies_in_step_or_warn({}, {agent_type});
}

void sync_mcp_servers_to_agent_type(AppState& state, const std::string& agent_type) {
  const auto warn = [&](std::string_view what, const AppError& error) {
    logging::logger("quaverlin_lib::mcp_servers")
        ->warn("MCP servers of the agent {}: {}: {}", agent_type, what, error.display());
  };
  auto db = state.db().get();
  if (!db) return warn("no database", db.error());
  auto configs = db::fetch_agent_configs(*db->pool);
  if (!configs) return warn("agents not listed", configs.error());
  std::vector<db::AgentConfig> of_type;
  for (const auto& config : *configs) {
    if (config.agent_type == agent_type) of_type.push_back(config);
  }
  if (of_type.empty()) return;
  auto rows = db::fetch_all_mcp_servers(*db->pool);
  if (!rows) return warn("not listed", rows.error());
  bool written = false;
  for (const auto& listed : *rows) {
    const auto share = share_project_against_deletion(listed.project_id);
    if (!share) {
      warn(listed.title, share.error());
      continue;
    }
    // In the server's turn, from its row as it is now: one removed since the
    // list was read is not written back.
    const auto turn = wait_for_server_turn(listed.registry_name);
    auto fresh = db::fetch_mcp_server(*db->pool, listed.id);
    if (!fresh) {
      warn(listed.title, fresh.error());
      continue;
    }
    if (!*fresh) continue;
    const db::McpServerRow& row = **fresh;
    std::vector<McpEnvVarValue> values;
    if (row.encrypted_env_vars) {
      auto opened = mcp_servers::decrypt_env_vars(*row.encrypted_env_vars, state.data_dir());
      // Written without its values, the server would start without its keys.
      if (!opened) {
        warn(row.title, AppError::internal(opened.error()));
        continue;
      }
      values = std::move(*opened);
    }
    auto spec = stored_server_spec(state, *db, row, values);
    if (!spec) {
      warn(row.title, spec.error());
      continue;
    }
    if (mcp_servers::sync_mcp_server_to_agents(of_type, *spec).empty()) continue;  // not for this agent, or logged
    written = true;
    // The agents the row named keep their places; the type comes last.
    auto synced = mcp_servers::read_synced_agents(row.synced_agents);
    if (std::ranges::find(synced, agent_type) != synced.end()) continue;
    synced.push_back(agent_type);
    auto kept = keep_synced_agents(*db, row.id, *configs, *spec, synced);
    if (!kept) {
      warn(row.title, kept.error());
      continue;
    }
    if (*kept) emit_changed(state, row.project_id);
  }
  if (written) bring_claude_sandbox_copies_in_step_or_warn(of_type, {agent_type});
}

Result<std::vector<InstalledMcpServer>> list_installed_mcp_servers(AppState& state,
                                                                   std::optional<std::string> project_id,
                                                                   std::optional<bool> all_scopes) {
  const bool every = all_scopes.value_or(false);
  if (every && project_id) {
    return fail(AppError::invalid_operation("Ask for one project's MCP servers or for those of every scope, not both"));
  }
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto rows = every        ? db::fetch_all_mcp_servers(*db->pool)
              : project_id ? db::fetch_mcp_servers(*db->pool, std::string_view(*project_id))
                           : db::fetch_mcp_servers(*db->pool);
  if (!rows) return fail(rows.error());
  std::vector<InstalledMcpServer> servers;
  for (auto& row : *rows) servers.push_back(map_installed_mcp_server(std::move(row), state.data_dir()));
  return servers;
}

Result<std::vector<project_config::McpServerRecommendation>> list_mcp_recommendations(AppState& state,
                                                                                     std::string project_id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto project = db::fetch_project(*db->pool, project_id);
  if (!project) return fail(project.error());
  auto config = projects::load_project_config_or_default(project->path);
  if (!config) return fail(config.error());
  return std::move(config->mcp_servers);
}

Result<std::vector<std::string>> list_project_env_var_names(AppState& state, std::string project_id) {
  auto values = collect_project_env_values(state, project_id);
  if (!values) return fail(values.error());
  std::vector<std::string> names;
  for (const auto& [name, value] : *values) names.push_back(name);
  return names;  // the map keeps them in byte order
}

Result<void> sync_project_mcp_servers(AppState& state, const std::string& project_id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  const auto share = share_project_against_deletion(project_id);
  if (!share) return fail(share.error());
  auto rows = db::fetch_mcp_servers(*db->pool, std::string_view(project_id));
  if (!rows) return fail(rows.error());
  // Without servers of its own the project's values reach no agent, and
  // working them out reads its configuration, its env files and every
  // session: only that the project is still there matters.
  if (rows->empty()) {
    if (auto known = db::check_project_exists(*db->pool, project_id); !known) return known;
    emit_changed(state, project_id);
    return {};
  }
  auto project = db::fetch_project(*db->pool, project_id);
  if (!project) return fail(project.error());
  auto folder_env = collect_project_folder_env_values(state, project_id);
  if (!folder_env) return fail(folder_env.error());
  auto configs = db::fetch_agent_configs(*db->pool);
  if (!configs) return fail(configs.error());
  auto sessions = mcp_servers::project_sessions(*db, project_id);
  if (!sessions) return fail(sessions.error());
  std::vector<std::string> written;
  for (const auto& listed : *rows) {
    // In the server's turn, from its row as it is now: one removed since the
    // list was read is not written back.
    const auto turn = wait_for_server_turn(listed.registry_name);
    auto fresh = db::fetch_mcp_server(*db->pool, listed.id);
    if (!fresh) return fail(fresh.error());
    if (!*fresh) continue;
    const db::McpServerRow& row = **fresh;
    std::vector<McpEnvVarValue> values;
    if (row.encrypted_env_vars) {
      if (auto opened = mcp_servers::decrypt_env_vars(*row.encrypted_env_vars, state.data_dir())) values = *opened;
    }
    mcp_servers::McpServerSpec spec{row.registry_name, row.transport_type, row.package_identifier,
                                    row.package_registry_type, row.remote_url, values,
                                    std::filesystem::path(project->path), std::nullopt, row.project_id};
    auto plain_free = mcp_servers::plain_name_free(*db, row.registry_name, row.project_id);
    if (!plain_free) return fail(plain_free.error());
    spec.plain_entry_too = *plain_free;
    spec.sessions = *sessions;
    give_project_values(spec, values, *folder_env);
    const auto synced = synced_after(mcp_servers::sync_mcp_server_to_agents(*configs, spec),
                                     mcp_servers::read_synced_agents(row.synced_agents));
    written.insert(written.end(), synced.begin(), synced.end());
    auto stored = keep_synced_agents(*db, row.id, *configs, spec, synced);
    if (!stored) {
      bring_claude_sandbox_copies_in_step_or_warn(*configs, written);
      return fail(stored.error());
    }
  }
  bring_claude_sandbox_copies_in_step_or_warn(*configs, written);
  emit_changed(state, project_id);
  return {};
}

Result<void> resync_project_mcp_servers(AppState& state, std::string project_id) {
  return sync_project_mcp_servers(state, project_id);
}

void resync_mcp_servers_after_env_change(AppState& state, const std::string& project_id) {
  events::emit_event(state.events(), events::names::project_env_changed, project_id);
  if (auto synced = sync_project_mcp_servers(state, project_id); !synced) {
    logging::logger("quaverlin_lib")
        ->warn("Failed to resync project MCP servers after environment change for {}: {}", project_id,
               synced.error().display());
  }
}

void give_new_sessions_their_mcp_values(AppState& state) {
  // All of the project's servers written again, as after a change of its
  // environment: a new session's port can also be the first one, and then
  // the project's own values (the user-wide entries') change too.
  auto sessions = state.sessions();
  if (!sessions) return;
  sessions->set_new_session_servers_hook([&state](const std::string& project_id) {
    auto db = state.db().try_get();
    if (!db) return;
    // No event for a project without servers: nothing of it changes.
    if (auto rows = db::fetch_mcp_servers(*db->pool, std::string_view(project_id)); rows && rows->empty()) return;
    if (auto synced = sync_project_mcp_servers(state, project_id); !synced) {
      logging::logger("quaverlin_lib")
          ->warn("A new session of {} may have another session's MCP server values: {}", project_id,
                 synced.error().display());
    }
  });
}

void register_mcp_server_commands(commands::CommandTable& table) {
  using commands::arg;
  using commands::command;
  using commands::optional_arg;
  table.add(command("add_custom_mcp_server", &add_custom_mcp_server, arg<std::string>("name"),
                    arg<std::string>("transport_type"), optional_arg<std::string>("command"),
                    optional_arg<std::vector<std::string>>("args"), optional_arg<std::string>("url"),
                    arg<std::vector<McpEnvVarValue>>("env_vars"), optional_arg<std::string>("project_id")));
  table.add(command("remove_mcp_server", &remove_mcp_server, arg<std::string>("id")));
  table.add(command("update_mcp_server_env_vars", &update_mcp_server_env_vars, arg<std::string>("id"),
                    arg<std::vector<McpEnvVarValue>>("env_vars")));
  table.add(command("list_installed_mcp_servers", &list_installed_mcp_servers, optional_arg<std::string>("project_id"),
                    optional_arg<bool>("all_scopes")));
  table.add(command("list_mcp_recommendations", &list_mcp_recommendations, arg<std::string>("project_id")));
  table.add(command("list_project_env_var_names", &list_project_env_var_names, arg<std::string>("project_id")));
  table.add(command("resync_project_mcp_servers", &resync_project_mcp_servers, arg<std::string>("project_id")));
}

}  // namespace quaverlin::mcp_server_commands
