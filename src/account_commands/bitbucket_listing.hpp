#pragma once
// What a Bitbucket Cloud account reaches: its workspaces, their
// repositories (one workspace's page, or all workspaces merged) and a
// workspace's projects. Bitbucket answers on its cloud API whatever the
// account's host.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account_commands/account_records.hpp"
#include "account_commands/repo_list_request.hpp"
#include "error/app_error.hpp"

namespace quaverlin::account_commands {

// Each workspace once, named by its detail (by the slug when that fails).
// Each refuses an account of a self-hosted Bitbucket (see
// forge::bitbucket_api_base) before anything is sent.
Result<std::vector<ForgeWorkspace>> bitbucket_list_workspaces(std::string_view host,
                                                              const std::optional<std::string>& username,
                                                              const std::string& token);

// With a workspace, its one page; without, every workspace read as far as
// the page needs, merged newest first, each repository once.
Result<std::vector<ForgeRepo>> bitbucket_list_repositories(const ForgeRepoListRequest& request);

// The first 100 projects of a workspace.
Result<std::vector<ForgeProject>> bitbucket_list_projects(std::string_view host,
                                                          const std::optional<std::string>& username,
                                                          const std::string& token, std::string_view workspace);

}  // namespace quaverlin::account_commands
