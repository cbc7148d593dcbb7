#include "projects/forge_account.hpp"

#include "forge/account_site.hpp"
#include "forge/oauth_refresh.hpp"
#include "forge/origin_account.hpp"
#include "forge/remote_url.hpp"
#include "logging/logger.hpp"
#include "projects/clone_url.hpp"
#include "projects/initial_commit.hpp"

namespace quaverlin::projects {

forge::ForgeAccountAccess ForgeAccount::access() const {
  return forge::ForgeAccountAccess{type, row.hostname, row.token, row.username, row.refresh_token.has_value()};
}

environment::GitCredentials git_credentials_from_forge_token(const db::ForgeToken& token) {
  return {token.hostname, token.token, token.forge_type == "bitbucket" && token.refresh_token.has_value()};
}

environment::ForgeTokenLookup ForgeAccount::push_tokens() const {
  return environment::account_token(git_credentials_from_forge_token(row));
}

environment::ForgeTokenLookup push_tokens_of(const std::optional<ForgeAccount>& account) {
  return account ? account->push_tokens() : environment::ForgeTokenLookup{};
}

namespace {

// The accounts of the one site that serves a clone URL: those saved for the
// longest path of its host that begins the URL's path ("corp.example/gitlab"
// for https://corp.example/gitlab/acme/app.git), else those of the host
// itself. An SSH address names no path: every account of its host serves it.
Result<std::vector<db::ForgeToken>> accounts_of_url_site(app::AppState& state, std::string_view clone_url) {
  // The host accounts are saved for: an ssh:// clone URL's port is the SSH
  // daemon's, never part of it.
  const auto host = forge::remote_account_host(clone_url);
  if (!host || host->empty()) return std::vector<db::ForgeToken>{};
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto found = forge::origin_accounts(*db->pool, std::nullopt, *host, clone_url);
  if (!found) return fail(found.error());
  std::vector<db::ForgeToken> accounts = std::move(found->of_host);
  // Longest prefix first: the sites of other lengths come after the first's.
  if (forge::remote_web_path(clone_url) && !accounts.empty()) {
    const auto longest = forge::site_of(accounts.front().hostname).prefix.size();
    std::erase_if(accounts, [&](const db::ForgeToken& account) {
      return forge::site_of(account.hostname).prefix.size() != longest;
    });
  }
  return accounts;
}

}  // namespace

Result<std::optional<std::string>> sole_account_for_url(app::AppState& state, std::string_view clone_url) {
  auto accounts = accounts_of_url_site(state, clone_url);
  if (!accounts) return fail(accounts.error());
  if (accounts->size() != 1) return std::optional<std::string>{};
  return std::optional<std::string>(accounts->front().id);
}

std::size_t accounts_for_url(app::AppState& state, std::string_view clone_url) {
  auto accounts = accounts_of_url_site(state, clone_url);
  return accounts ? accounts->size() : 0;
}

Result<std::optional<ForgeAccount>> find_forge_account(app::AppState& state, const std::string& token_id,
                                                       RenewalFailure on_renewal_failure) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto row = db::get_forge_token(*db->pool, token_id);
  if (!row) return fail(row.error());
  if (!*row) return std::optional<ForgeAccount>{};
  ForgeAccount account{std::move(**row), config_records::ForgeType::github};
  if (account.row.refresh_token) {
    auto renewed = forge::refresh_oauth_token(*db, account.row.id, &state.events());
    if (renewed) {
      account.row.token = std::move(*renewed);
    } else if (on_renewal_failure == RenewalFailure::fail) {
      return fail(renewed.error());
    } else {
      logging::logger(kProjectLogTarget)
          ->warn("Token renewal of account {} failed, using the stored token: {}", account.row.id,
                 renewed.error().display());
    }
  }
  if (const auto type = config_records::parse_forge_type(account.row.forge_type)) account.type = *type;
  return std::optional<ForgeAccount>(std::move(account));
}

Result<ForgeAccount> load_forge_account(app::AppState& state, const std::string& token_id) {
  auto found = find_forge_account(state, token_id, RenewalFailure::fail);
  if (!found) return fail(found.error());
  if (!*found) return fail(AppError::not_found("Account not found"));
  const auto type = config_records::parse_forge_type((*found)->row.forge_type);
  if (!type) return fail(AppError::forge(type.error()));
  return std::move(**found);
}

}  // namespace quaverlin::projects
