#include "projects/forge_account.hpp"

namespace quaverlin::projects {

forge::ForgeAccountAccess ForgeAccount::access() const {
  return forge::ForgeAccountAccess{type, row.hostname, row.token, row.username, row.refresh_token.has_value()};
}

environment::ForgeTokenLookup ForgeAccount::push_tokens() const {
  const bool bitbucket_oauth = type == config_records::ForgeType::bitbucket && row.refresh_token.has_value();
  return environment::account_token(environment::GitCredentials{row.hostname, row.token, bitbucket_oauth});
}

Result<ForgeAccount> load_forge_account(app::AppState& state, const std::string& token_id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto row = db::get_forge_token(*db->pool, token_id);
  if (!row) return fail(row.error());
  if (!*row) return fail(AppError::not_found("Account not found"));
  const auto type = config_records::parse_forge_type((*row)->forge_type);
  if (!type) return fail(AppError::forge(type.error()));
  return ForgeAccount{std::move(**row), *type};
}

}  // namespace quaverlin::projects
