#pragma once
// A connected forge account as project creation and import use it: its row,
// its forge, and the credentials its pushes carry.

#include <string>

#include "app/app_state.hpp"
#include "config_records/forge_type.hpp"
#include "db/forge_tokens.hpp"
#include "environment/credentials.hpp"
#include "error/app_error.hpp"
#include "forge/create_repository.hpp"

namespace quaverlin::projects {

struct ForgeAccount {
  db::ForgeToken row;
  config_records::ForgeType type = config_records::ForgeType::github;
  [[nodiscard]] forge::ForgeAccountAccess access() const;
  [[nodiscard]] environment::ForgeTokenLookup push_tokens() const;
};

// "Database not initialized", "Account not found", or "Unknown Git provider: <type>".
Result<ForgeAccount> load_forge_account(app::AppState& state, const std::string& token_id);

}  // namespace quaverlin::projects
