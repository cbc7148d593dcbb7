/*
 * Turns GitHub's and GitLab's listing entries into one ForgeRepo form, moving the strings out of
 * the entry passed by value; a GitHub entry with no address to clone from yields no record.
 */
#include "forge/repo_mapping.hpp"

namespace quaverlin::forge {

std::string github_repo_owner(const GitHubRepo& repo) {
  if (repo.owner) return repo.owner->login;
  // A full name without "/" is taken whole, since find then gives npos.
  return repo.full_name.substr(0, repo.full_name.find('/'));
}

std::optional<std::string> github_clone_url(const GitHubRepo& repo) {
  if (repo.clone_url && !repo.clone_url->empty()) return *repo.clone_url;
  if (repo.html_url && !repo.html_url->empty()) return *repo.html_url + ".git";
  return std::nullopt;
}

std::optional<ForgeRepo> github_repo_to_forge_repo(GitHubRepo repo) {
  auto clone_url = github_clone_url(repo);
  if (!clone_url) return std::nullopt;
  // Read before full_name is moved from below, as the owner may have to be cut out of it:
  // "acme/app" gives "acme".
  std::string owner = github_repo_owner(repo);
  return ForgeRepo{std::move(repo.full_name),
                   std::move(owner),
                   std::move(repo.name),
                   std::move(*clone_url),
                   std::move(repo.description),
                   std::move(repo.default_branch).value_or("main"),
                   repo.is_private,
                   std::move(repo.updated_at).value_or("")};
}

ForgeRepo gitlab_project_to_forge_repo(GitLabProject project) {
  // GitLab's "internal" projects thus count as private too.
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
