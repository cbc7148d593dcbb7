#pragma once
// What a connected account reaches, for the pickers of the clone, import and
// create dialogs: one page of its repositories, its namespaces, the projects
// of a Bitbucket workspace and its Taiga projects. The account's token is
// renewed first when it is due; nothing is stored otherwise.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account_commands/account_records.hpp"
#include "account_commands/repo_list_request.hpp"
#include "account_commands/taiga_projects.hpp"
#include "commands/command_table.hpp"
#include "config_records/forge_type.hpp"
#include "error/app_error.hpp"

namespace quaverlin::app {
class AppState;
}

namespace quaverlin::account_commands {

// One page of at most 50 repositories, most recently updated first.
Result<std::vector<ForgeRepo>> forge_list_repositories(const ForgeRepoListRequest& request);

// The account's own namespace first, then its organisations, groups or
// Bitbucket workspaces.
Result<std::vector<ForgeWorkspace>> forge_list_workspaces(config_records::ForgeType forge_type,
                                                          const std::string& hostname, const std::string& token,
                                                          const std::optional<std::string>& username, bool is_oauth);

Result<std::vector<ForgeRepo>> list_forge_repos(app::AppState& state, std::string token_id,
                                                std::optional<std::uint32_t> page, std::optional<std::string> search,
                                                std::optional<std::string> workspace,
                                                std::optional<bool> workspace_is_personal);
Result<std::vector<ForgeWorkspace>> list_forge_workspaces(app::AppState& state, std::string token_id);
Result<std::vector<ForgeProject>> list_forge_projects(app::AppState& state, std::string token_id,
                                                      std::string workspace);
Result<std::vector<TaigaProject>> list_taiga_projects(app::AppState& state, std::string token_id);

void register_account_listing_commands(commands::CommandTable& table);

}  // namespace quaverlin::account_commands
