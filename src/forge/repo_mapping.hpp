#pragma once
// GitHub repositories and GitLab projects as this system's repository record.

#include "forge/forge_repo.hpp"
#include "forge/repo_records.hpp"

namespace quaverlin::forge {

// Owner the owner's login; default branch "main" when the forge names none.
[[nodiscard]] ForgeRepo github_repo_to_forge_repo(GitHubRepo repo);

// Owner the namespace's path; private unless the visibility is exactly
// "public"; default branch "main" when the project names none.
[[nodiscard]] ForgeRepo gitlab_project_to_forge_repo(GitLabProject project);

}  // namespace quaverlin::forge
