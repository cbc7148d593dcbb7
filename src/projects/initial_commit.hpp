#pragma once
// Giving a repository without any commit its first one, so that sessions have
// a commit to start from.

#include <filesystem>

#include "app/app_state.hpp"
#include "db/projects.hpp"
#include "environment/credentials.hpp"

namespace quaverlin::projects {

inline constexpr std::string_view kProjectLogTarget = "quaverlin_lib::domain::project_repository";

// When HEAD of the repository at `folder` resolves, does nothing. When it
// names a branch that does not exist but the repository has branches (its
// own or origin's, the configuration branch aside), HEAD moves to "main",
// else "master", else the only branch (several others: left for the user to
// choose, and logged), and nothing is committed or pushed. Otherwise
// writes a root commit "Initial commit" holding one empty ".gitignore", puts
// it on the branch HEAD names (else "main") and on the project's development
// and production branches (from its configuration branch, else "main"),
// and pushes those branches to origin when there is one.
// The pushes never replace anything: origin had no such branch or refuses.
// Best effort: every failure is logged, never returned. `stop` (the
// program's) ends the pushes early, like a silent origin.
// With `push` none the branches stay in this repository, origin or not.
enum class InitialCommitPush { to_origin, none };
void ensure_repo_has_initial_commit(const std::filesystem::path& folder, const environment::ForgeTokenLookup& tokens,
                                    std::stop_token stop = {}, InitialCommitPush push = InitialCommitPush::to_origin);

// The same for a registered project, with the credentials of its account
// (renewed first when it is an OAuth one; the stored token when renewal
// fails, none when the account is gone). For session creation, before it
// needs a commit to start from.
void ensure_project_initial_commit(app::AppState& state, const db::Project& project);

}  // namespace quaverlin::projects
