#include "forge/repo_mapping.hpp"

namespace quaverlin::forge {

ForgeRepo github_repo_to_forge_repo(GitHubRepo repo) {
  return ForgeRepo{std::move(repo.full_name),
                   std::move(repo.owner.login),
                   std::move(repo.name),
                   std::move(repo.clone_url),
                   std::move(repo.description),
                   std::move(repo.default_branch).value_or("main"),
                   repo.is_private,
                   std::move(repo.updated_at)};
}

ForgeRepo gitlab_project_to_forge_repo(GitLabProject project) {
  const bool is_private = project.visibility != "public";
  return ForgeRepo{std::move(project.path_with_namespace),
                   std::move(project.namespace_ref.path),
                   std::move(project.name),
                   std::move(project.http_url_to_repo),
                   std::move(project.description),
                   std::move(project.default_branch).value_or("main"),
                   is_private,
                   std::move(project.last_activity_at)};
}

}  // namespace quaverlin::forge
