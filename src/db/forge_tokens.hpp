#pragma once
// The table `forge_tokens`: the user's connected accounts of forges and issue
// trackers, and the links of projects to them.
//
// The token, refresh token and password are stored sealed (see
// secrets/secrets.hpp) under the key file of the database's own folder, and
// are in the clear only in ForgeToken values. A value stored in the clear by
// an earlier version is read unchanged and sealed when its column is next
// written. ForgeToken has no JSON form: the front end only sees masked tokens.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.hpp"
#include "db/projects.hpp"
#include "db/row.hpp"
#include "error/app_error.hpp"

namespace quaverlin::db {

struct ForgeToken {
  std::string id;
  std::string hostname;
  std::string forge_type;  // "github", "gitlab", "bitbucket", "jira", "linear", "trello", "taiga"
  std::string token;
  std::optional<std::string> label;
  std::optional<std::string> username;
  std::optional<std::string> refresh_token;
  std::optional<std::string> password;
  std::optional<std::string> storage_provider_id;
  std::string created_at;
  std::string updated_at;
  // Lists only: set when a sealed secret of the row does not open (the key
  // file changed, or the text was damaged). The secrets are then empty: the
  // account can be shown, deleted or replaced, not used. A read of one
  // account fails with this error instead.
  std::optional<AppError> secret_error;
};

struct NewForgeToken {
  std::string id;  // made by the caller (a version 4 UUID)
  std::string hostname;
  std::string forge_type;
  std::string token;
  std::optional<std::string> label;
  std::optional<std::string> username;
  std::optional<std::string> refresh_token;
  std::optional<std::string> password;
};

// The columns to change; absent ones keep their stored values.
struct ForgeTokenChange {
  std::optional<std::string> token;
  std::optional<std::string> label;
  std::optional<std::string> username;
  std::optional<std::string> refresh_token;
  std::optional<std::string> password;
};

// Reads a row and opens its sealed secrets with the key of `data_dir`. A
// secret that does not open fails the row, or with `SecretFailure::mark_row`
// is reported in `secret_error`.
enum class SecretFailure { fail_row, mark_row };
Result<ForgeToken> forge_token_from_row(Row& row, const std::filesystem::path& data_dir,
                                        SecretFailure on_failure = SecretFailure::fail_row);

Result<void> insert_forge_token(const DbHandle& db, const NewForgeToken& account);
Result<std::optional<ForgeToken>> get_forge_token(const Pool& pool, std::string_view id);
Result<void> update_forge_token_fields(const DbHandle& db, std::string_view id, const ForgeTokenChange& change);
// The same for the row of `read`, only while it still holds the secrets it
// was read with (token, refresh token, password), checked and written in one
// transaction: a renewal made from them must not replace what the user
// stored meanwhile. False, changing nothing, when the row holds others or is
// gone.
Result<bool> update_forge_token_fields_if_unchanged(const DbHandle& db, const ForgeToken& read,
                                                    const ForgeTokenChange& change);
// What a delete did: the account went, there was none, or projects still
// use it as their forge or tracker account (named once each, forge users
// first) and it stayed.
struct ForgeTokenRemoval {
  bool deleted = false;
  std::vector<std::string> used_by;
};
// Checks the projects and deletes in one transaction under the write lock,
// so that no project can be linked between the check and the delete.
Result<ForgeTokenRemoval> delete_forge_token_row(const DbHandle& db, std::string_view id);
// The lists below hold every row: one whose secrets do not open carries its
// `secret_error` rather than failing the whole list.
// The accounts of a host (its name in any ASCII letter case); those without a
// label first, then by label.
Result<std::vector<ForgeToken>> fetch_forge_tokens_by_hostname(const Pool& pool, std::string_view hostname);
// The accounts saved for a path of a host ("<host>/…", the host in any
// ASCII letter case), by host name, then label.
Result<std::vector<ForgeToken>> fetch_forge_tokens_under_host(const Pool& pool, std::string_view hostname);
// The accounts saved for a port of a host ("<host>:…", a path after the port
// or not; the host in any ASCII letter case), by host name, then label.
Result<std::vector<ForgeToken>> fetch_forge_tokens_on_host_ports(const Pool& pool, std::string_view hostname);
// Every account, by host name, then label.
Result<std::vector<ForgeToken>> fetch_forge_tokens(const Pool& pool);
// The accounts whose uploads go to a storage provider.
Result<std::vector<ForgeToken>> fetch_forge_tokens_by_storage_provider(const Pool& pool, std::string_view provider_id);

// What a replacement did: both accounts were there and the old one's
// projects (forge and tracker links), label and storage link went to the new
// one and the old one was deleted; or one account was gone and nothing
// changed.
enum class ForgeTokenReplacement { replaced, old_gone, new_gone };
struct ForgeTokenReplaced {
  ForgeTokenReplacement outcome = ForgeTokenReplacement::replaced;
  std::vector<std::string> moved_projects;  // ids, each once
};
// All of it in one transaction under the write lock: the accounts are read
// there, and a failure at any step leaves every project where it was.
Result<ForgeTokenReplaced> replace_forge_token_rows(const DbHandle& db, std::string_view old_id,
                                                     std::string_view new_id);

Result<void> set_project_forge_token(const DbHandle& db, std::string_view project_id, std::string_view account_id);
// Without an account the project's tracker link is cleared.
Result<void> set_project_issue_tracker_token(const DbHandle& db, std::string_view project_id,
                                             std::optional<std::string_view> account_id);
Result<std::vector<Project>> fetch_projects_by_forge_token(const Pool& pool, std::string_view account_id);
Result<std::vector<Project>> fetch_projects_by_issue_tracker_token(const Pool& pool, std::string_view account_id);

}  // namespace quaverlin::db
