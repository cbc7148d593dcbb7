#include "mcp_server_commands/recommendations.hpp"

#include <functional>

#include "environment/branch_turn.hpp"
#include "environment/commits.hpp"
#include "environment/repository.hpp"
#include "projects/config_branch.hpp"
#include "projects/kept_project_config.hpp"
#include "projects/saved_config_text.hpp"

namespace quaverlin::mcp_server_commands {

namespace {

Result<void> edit_recommendations(const std::filesystem::path& project_dir,
                                  const std::function<void(std::vector<project_config::McpServerRecommendation>&)>& edit) {
  auto repo = environment::open_repository(project_dir);
  // From the read to the commit the branch's other movers (a save, the
  // background sync) wait: the commit is made on what was read.
  const auto turn = repo ? environment::wait_for_branch_turn(repo->get(), projects::kConfigBranch, std::stop_token{})
                         : std::nullopt;
  // A branch copy that does not parse reads as none: the defaults written
  // in its place would take the project's whole configuration away.
  if (auto decodable = projects::require_decodable_branch_config(project_dir); !decodable) return decodable;
  // The commit goes on the local branch, else on origin's copy: a missing
  // local branch (a fresh clone) or one behind origin's first takes origin's,
  // so that the document edited is the one the commit replaces, never the
  // defaults over the team's configuration.
  if (repo) {
    (void)projects::read_config_branch_file(repo->get(), true);
    projects::forget_kept_project_config(project_dir);
  }
  auto config = projects::load_project_config_or_default(project_dir);
  if (!config) return fail(config.error());
  edit(config->mcp_servers);
  if (!repo) return {};
  auto committed = environment::commit_file_to_branch(repo->get(), std::string(projects::kConfigFile),
                                                      projects::project_config_text_for_saving(*config),
                                                      "Update MCP server recommendations",
                                                      std::string(projects::kConfigBranch));
  if (!committed) return fail(committed.error());
  return {};
}

}  // namespace

Result<void> add_mcp_server_recommendation(const std::filesystem::path& project_dir,
                                           const project_config::McpServerRecommendation& recommendation) {
  return edit_recommendations(project_dir, [&](auto& list) {
    std::erase_if(list, [&](const auto& r) { return r.registry_name == recommendation.registry_name; });
    list.push_back(recommendation);
  });
}

Result<void> remove_mcp_server_recommendation(const std::filesystem::path& project_dir, std::string_view registry_name) {
  return edit_recommendations(project_dir, [&](auto& list) {
    std::erase_if(list, [&](const auto& r) { return r.registry_name == registry_name; });
  });
}

}  // namespace quaverlin::mcp_server_commands
