#pragma once
// GitHub repositories and GitLab projects as this system's repository record.

#include <optional>
#include <string>

#include "forge/forge_repo.hpp"
#include "forge/repo_records.hpp"

namespace quaverlin::forge {

// The owner's login, or for an entry without an owner the first segment of
// its full name.
[[nodiscard]] std::string github_repo_owner(const GitHubRepo& repo);
// Its HTTPS clone address, or for an entry without one its web address with
// ".git" (GitHub's own form of it); nothing when it names neither.
[[nodiscard]] std::optional<std::string> github_clone_url(const GitHubRepo& repo);

// Owner and clone address as above; default branch "main" when the forge
// names none; an empty update time when it tells none. Nothing for an entry
// without an address to clone it from.
[[nodiscard]] std::optional<ForgeRepo> github_repo_to_forge_repo(GitHubRepo repo);

// Owner the namespace's path; private unless the visibility is exactly
// "public"; default branch "main" when the project names none.
[[nodiscard]] ForgeRepo gitlab_project_to_forge_repo(GitLabProject project);

}  // namespace quaverlin::forge
