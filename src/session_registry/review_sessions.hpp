#pragma once
// Sessions that only review a pull request.

#include <filesystem>
#include <string_view>

namespace quaverlin::session_registry {

// Whether the session `sid` (its short id) of the project's repository
// `bare` only reviews a pull request: its worktree stands on its review ref
// and the substrate holds no refs of its own. Its branch is the pull
// request's head branch, its author's, not one the session made.
bool is_review_only_session(const std::filesystem::path& bare, std::string_view sid);

}  // namespace quaverlin::session_registry
