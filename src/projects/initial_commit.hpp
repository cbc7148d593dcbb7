#pragma once
// Giving a repository without any commit its first one, so that sessions have
// a commit to start from.

#include <filesystem>

#include "environment/credentials.hpp"

namespace quaverlin::projects {

inline constexpr std::string_view kProjectLogTarget = "quaverlin_lib::domain::project_repository";

// When HEAD of the repository at `folder` resolves, does nothing. Otherwise
// writes a root commit "Initial commit" holding one empty ".gitignore", puts
// it on the branch HEAD names (else "main") and on the development branch
// when that differs, and pushes those branches to origin when there is one.
// The pushes never replace anything: origin had no such branch or refuses.
// Best effort: every failure is logged, never returned.
void ensure_repo_has_initial_commit(const std::filesystem::path& folder, const environment::ForgeTokenLookup& tokens);

}  // namespace quaverlin::projects
