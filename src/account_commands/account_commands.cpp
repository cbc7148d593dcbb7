/*
 * Manages the connected accounts: a command that changes them takes the database from the shared
 * application state, checks its input, lets the db functions change the rows and then announces
 * the change. On saving, the host is normalized and checked before a secret is sent to it or a row
 * is stored. Taiga takes a detour on save and update, where the typed password is traded for a
 * session by a log-in. A kept renewal is forgotten once its account has a new token, is deleted or
 * is replaced, and that happens before the announcement. Rows are listed only through
 * map_forge_token_info, which masks the token.
 */
#include "account_commands/account_commands.hpp"

#include "text/secret_mask.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "account_commands/account_listings.hpp"
#include "forge_commands/forge_caches.hpp"
#include "account_commands/token_checks.hpp"
#include "account_commands/user_identity.hpp"
#include "app/app_state.hpp"
#include "commands/command_row.hpp"
#include "db/forge_tokens.hpp"
#include "db/projects.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "forge/api_base.hpp"
#include "forge/oauth_refresh.hpp"
#include "http_fetch/url_parts.hpp"
#include "ids/random_ids.hpp"
#include "text/unicode_chars.hpp"

namespace quaverlin::account_commands {
namespace {

// Lower case throughout, because save_forge_token looks up the lower-cased type here; a kind
// missing from this list is refused on saving.
constexpr std::string_view kAccountKinds[] = {"github", "gitlab", "bitbucket", "jira", "linear", "trello", "taiga"};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = text::ascii_lower(c);
  return out;
}

// Rows keep the type in the letter case it was saved with, so "Taiga" and "taiga" must both pass.
bool is_taiga(std::string_view forge_type) { return ascii_lower(forge_type) == "taiga"; }

// No resolution or user name kept for an account outlives a change of the
// accounts.
void announce_change(app::AppState& state) {
  // The caches are emptied before the event goes out, so a listener that asks again on hearing it
  // is not answered from what was kept for the old accounts.
  forge_commands::forge_caches(state)->forget_all();
  events::emit_event(state.events(), events::names::forge_tokens_changed);
}

AppError account_in_use(const std::vector<std::string>& projects) {
  return AppError::invalid_operation(
      fmt::format("Cannot remove this account \u2014 it is used by: {}", fmt::join(projects, ", ")));
}

}  // namespace

namespace {

// A forge installed under a path of its host: GitLab (a relative URL) and
// GitHub Enterprise Server. Its path is segments of the characters a URL
// path carries as they stand, none "." or "..".
bool may_have_site_path(std::string_view kind) { return kind == "gitlab" || kind == "github"; }

// Takes the path with its leading slash and walks it segment by segment. "/tools/gitlab" gives
// "tools", then "gitlab", and passes at the segment with no slash after it.
bool is_site_path(std::string_view prefix) {
  if (!prefix.starts_with('/')) return false;
  prefix.remove_prefix(1);
  for (;;) {
    const auto slash = prefix.find('/');
    const std::string_view segment = prefix.substr(0, slash);
    // An empty segment refuses "/" alone, a doubled slash and a trailing one: "/gitlab/" leaves ""
    // after its last slash.
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (const char c : segment) {
      // '%' is not among these, so an escaped slash or dot cannot get past the segment tests
      // above.
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
      if (!ok) return false;
    }
    if (slash == std::string_view::npos) return true;
    prefix.remove_prefix(slash + 1);
  }
}

}  // namespace

Result<void> check_account_host(std::string_view host, std::string_view kind) {
  if (host.empty()) return fail(AppError::invalid_operation("A host name is required"));
  for (const char c : host) {
    // Without the cast, a byte of 0x80 or more would be negative where char is signed, and would
    // be refused below as if it were a control character.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '@' || c == '?' || c == '#' || c == '\\') {
      return fail(AppError::invalid_operation("Invalid host name: " + std::string(host)));
    }
  }
  // Requests are built as scheme, host, then the service's own path: a path
  // kept in the host would send the token to another place than the host
  // the user reads in the list of accounts. Only the path a GitLab or a
  // GitHub Enterprise Server is installed under may follow the host: its
  // API lives below it, on that same host.
  std::string_view authority = host;
  // Splits at the first slash: "h:8443/tools/gitlab" gives the authority "h:8443" and the path
  // "/tools/gitlab". From here on only the authority is read for name and port, so "/gitlab" alone
  // ends as an empty name and is refused.
  if (const auto slash = host.find('/'); slash != std::string_view::npos) {
    authority = host.substr(0, slash);
    // With the default empty kind no path is accepted.
    const std::string kind_word = ascii_lower(kind);
    if (!may_have_site_path(kind_word)) {
      return fail(AppError::invalid_operation("Invalid host name: " + std::string(host) +
                                              ": an account's host is a host name and an optional port, without a "
                                              "path (enter " + std::string(authority) + ")"));
    }
    if (!is_site_path(host.substr(slash))) {
      return fail(AppError::invalid_operation(
          "Invalid host name: " + std::string(host) +
          ": the path after the host is the one the forge is installed under (\"git.example.com/gitlab\"): "
          "segments of letters, digits, '-', '.', '_' and '~', none of them '.' or '..'"));
    }
    // Reached only for the kinds "gitlab" and "github" with a well-formed path, since the other
    // cases have returned by now.
    if (http_fetch::same_host(authority, forge::kPublicGitHubHost) ||
        http_fetch::same_host(authority, forge::kPublicGitLabHost) || forge::is_ghe_cloud_host(authority)) {
      return fail(AppError::invalid_operation("Invalid host name: " + std::string(host) + ": " +
                                              std::string(authority) + " serves its forge at the root of its host "
                                              "(enter " + std::string(authority) + ")"));
    }
  }
  // "[v6]:port", "name:port" or a name alone; the port from 1 to 65535.
  const auto bracket = authority.starts_with('[') ? authority.find(']') : std::string_view::npos;
  // An opening bracket that is never closed.
  if (authority.starts_with('[') && bracket == std::string_view::npos) {
    return fail(AppError::invalid_operation("Invalid host name: " + std::string(host)));
  }
  // The search starts at the closing bracket, so the colons inside an IPv6 address are not taken
  // for the port's: in "[::1]:8443" it starts at 4, finds the colon at 5 and leaves "[::1]" as the
  // name. An address without brackets, such as "fe80::1", splits at its first colon and fails on
  // the port ":1".
  const auto colon = authority.find(':', bracket == std::string_view::npos ? 0 : bracket);
  const auto name = authority.substr(0, colon);
  if (colon == std::string_view::npos) {
    if (name.empty()) return fail(AppError::invalid_operation("Invalid host name: " + std::string(host)));
    return {};
  }
  const auto port = authority.substr(colon + 1);
  // At most five digits keeps the value at 99999 or less, so std::stoul below can neither throw
  // nor overflow. It is called only after `digits` holds, because the conditions are tested from
  // left to right.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (name.empty() || !digits || std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535) {
    return fail(AppError::invalid_operation("Invalid host name: " + std::string(host) +
                                            ": the port after ':' must be a number from 1 to 65535"));
  }
  return {};
}

// Takes the row by value so its strings can be moved out. The refresh token is reduced to whether
// there is one, and the password is not passed on at all.
ForgeTokenInfo map_forge_token_info(db::ForgeToken row) {
  return ForgeTokenInfo{std::move(row.id),
                        std::move(row.hostname),
                        std::move(row.forge_type),
                        text::mask_secret(row.token),
                        std::move(row.label),
                        std::move(row.username),
                        std::move(row.storage_provider_id),
                        row.refresh_token.has_value()};
}

std::string normalize_account_host(std::string_view hostname) {
  return std::string(forge::normalize_atlassian_site(hostname));
}

// Nothing is stored unless each step before the insert succeeds, the Taiga log-in included.
Result<void> save_forge_token(app::AppState& state, std::string hostname, std::string forge_type, std::string token,
                              std::optional<std::string> label, std::optional<std::string> username) {
  // The lower-cased kind serves the checks only; the row gets the type as it was given.
  const std::string kind = ascii_lower(forge_type);
  if (std::find(std::begin(kAccountKinds), std::end(kAccountKinds), kind) == std::end(kAccountKinds)) {
    return fail(AppError::invalid_operation("Unknown account type: " + forge_type));
  }
  auto db = state.db().get();
  if (!db) return fail(db.error());
  const std::string host = normalize_account_host(hostname);
  // Must come before the log-in below, which sends the password to this host.
  if (auto checked = check_account_host(host, kind); !checked) return fail(checked.error());
  // The user name is copied, not moved, because the Taiga log-in still reads it.
  db::NewForgeToken row{ids::new_uuid_v4(), host, forge_type, std::move(token), std::move(label), username,
                        std::nullopt, std::nullopt};
  if (is_taiga(forge_type)) {
    // For Taiga the token typed is the password: the account keeps the
    // session the log-in gives, and the password to log in again.
    auto login = forge::login_taiga(host, username.value_or(""), row.token);
    if (!login) return fail(login.error());
    // The order matters: the typed password is moved out of row.token before the session's token
    // takes its place.
    row.password = std::move(row.token);
    row.token = std::move(login->auth_token);
    row.refresh_token = std::move(login->refresh_token);
  }
  if (auto inserted = db::insert_forge_token(*db, row); !inserted) return fail(inserted.error());
  announce_change(state);
  return {};
}

Result<std::vector<ForgeTokenInfo>> list_forge_tokens(app::AppState& state) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto rows = db::fetch_forge_tokens(*db->pool);
  if (!rows) return fail(rows.error());
  std::vector<ForgeTokenInfo> out;
  out.reserve(rows->size());
  for (auto& row : *rows) out.push_back(map_forge_token_info(std::move(row)));
  return out;
}

// Changes the token, label and user name only; host and type stay as saved, which is why the host
// is not checked again here.
Result<void> update_forge_token(app::AppState& state, std::string id, std::optional<std::string> token,
                                std::optional<std::string> label, std::optional<std::string> username) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  // An empty token or user name counts as not given, so a form sent back with its token field
  // blank does not wipe the stored one. An empty label is passed on as it is.
  if (token && token->empty()) token.reset();
  if (username && username->empty()) username.reset();
  // An account that is gone is said so, not reported as updated.
  auto found = db::get_forge_token(*db->pool, id);
  if (!found) return fail(found.error());
  if (!*found) return fail(AppError::not_found("Account not found"));
  db::ForgeTokenChange change;
  change.label = std::move(label);
  change.username = username;
  if (token) {
    const db::ForgeToken& account = **found;
    if (is_taiga(account.forge_type)) {
      // Logs in with the new user name if one was given, else with the stored one, and before
      // anything is written: a refused password leaves the row untouched.
      auto login = forge::login_taiga(account.hostname, username ? *username : account.username.value_or(""), *token);
      if (!login) return fail(login.error());
      change.token = std::move(login->auth_token);
      change.refresh_token = std::move(login->refresh_token);
      change.password = std::move(token);
    } else {
      change.token = std::move(token);
    }
  }
  if (auto stored = db::update_forge_token_fields(*db, id, change); !stored) return fail(stored.error());
  // A change of label or user name alone leaves the kept renewal in place.
  if (change.token) forge::forget_kept_renewal(id);
  announce_change(state);
  return {};
}

Result<void> delete_forge_token(app::AppState& state, std::string id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto removal = db::delete_forge_token_row(*db, id);
  if (!removal) return fail(removal.error());
  // Refusal is tested before `deleted`, so the user is told which projects hold the account
  // instead of getting a silent success.
  if (!removal->used_by.empty()) return fail(account_in_use(removal->used_by));
  // Removing an account that is already gone (another window, a second
  // click) leaves things as asked: nothing to announce.
  if (!removal->deleted) return {};
  forge::forget_kept_renewal(id);
  announce_change(state);
  return {};
}

// Moves the projects of one account to another in the db layer, then sends an event for each moved
// project and one for the accounts.
Result<void> replace_forge_token(app::AppState& state, std::string old_id, std::string new_id) {
  if (old_id == new_id) return fail(AppError::invalid_operation("An account cannot replace itself"));
  const auto old_gone = [] { return fail(AppError::invalid_operation("The account being replaced no longer exists")); };
  const auto new_gone = [] { return fail(AppError::invalid_operation("The replacement account no longer exists")); };
  std::vector<std::string> moved;
  {
    // The handle lives only in this block, so it is released before the events below are sent and
    // before try_get asks for the database again.
    auto db = state.db().get();
    if (!db) return fail(db.error());
    auto old_row = db::get_forge_token(*db->pool, old_id);
    if (!old_row) return fail(old_row.error());
    if (!*old_row) return old_gone();
    auto new_row = db::get_forge_token(*db->pool, new_id);
    if (!new_row) return fail(new_row.error());
    if (!*new_row) return new_gone();
    const db::ForgeToken& old_account = **old_row;
    const db::ForgeToken& new_account = **new_row;
    // Both fields are compared exactly as stored, letter case and port included.
    if (old_account.forge_type != new_account.forge_type || old_account.hostname != new_account.hostname) {
      return fail(AppError::invalid_operation("Accounts must be for the same provider and host to be replaced"));
    }
    // Both accounts are read again where the projects move: one removed
    // since (another window, the web remote) changes nothing.
    auto replaced = db::replace_forge_token_rows(*db, old_id, new_id);
    if (!replaced) return fail(replaced.error());
    if (replaced->outcome == db::ForgeTokenReplacement::old_gone) return old_gone();
    if (replaced->outcome == db::ForgeTokenReplacement::new_gone) return new_gone();
    moved = std::move(replaced->moved_projects);
  }
  forge::forget_kept_renewal(old_id);
  // The replacement is already stored here, so a database that cannot be had or a project that
  // cannot be read costs only that project's event; the command still succeeds.
  if (auto db = state.db().try_get()) {
    for (const auto& project_id : moved) {
      if (auto project = db::fetch_project(*db->pool, project_id)) {
        events::emit_event(state.events(), events::names::projects_updated, *project);
      }
    }
  }
  announce_change(state);
  return {};
}

void register_account_commands(commands::CommandTable& table) {
  using commands::arg;
  using commands::command;
  using commands::optional_arg;
  // The arguments are listed in the order of the function's parameters after `state`; those that
  // are std::optional there use optional_arg.
  table.add(command("save_forge_token", &save_forge_token, arg<std::string>("hostname"),
                    arg<std::string>("forge_type"), arg<std::string>("token"), optional_arg<std::string>("label"),
                    optional_arg<std::string>("username")));
  table.add(command("list_forge_tokens", &list_forge_tokens));
  table.add(command("update_forge_token", &update_forge_token, arg<std::string>("id"),
                    optional_arg<std::string>("token"), optional_arg<std::string>("label"),
                    optional_arg<std::string>("username")));
  table.add(command("delete_forge_token", &delete_forge_token, arg<std::string>("id")));
  table.add(command("replace_forge_token", &replace_forge_token, arg<std::string>("old_id"),
                    arg<std::string>("new_id")));
  register_token_check_commands(table);
  register_account_listing_commands(table);
  register_user_identity_commands(table);
}

}  // namespace quaverlin::account_commands
