#pragma once
// Whether a legacy session's branch is one a session must not own: its own
// base branch, or the project's development or production branch (from
// `.zorv/project.yaml` on the configuration branch, else the usual names
// present in the bare repository). Never fails: every failure answers false.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct git_repository;

namespace quaverlin::migration {

bool session_branch_is_protected(const std::optional<std::string>& clone_url, const std::filesystem::path& home,
                                 const std::optional<std::string>& base_branch, std::string_view branch_name);

// "refs/heads/<name>" resolves, else "refs/remotes/origin/<name>".
bool branch_exists_in_bare_repo(git_repository* repo, std::string_view name);

// The project's base branches as the check sees them.
std::vector<std::string> project_base_branches(git_repository* repo);

}  // namespace quaverlin::migration
