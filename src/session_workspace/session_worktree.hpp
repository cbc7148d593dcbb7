#pragma once
// Where a session's worktree is on this device (<home>/w/<short id>), what
// kind of worktree a folder there is, and the guard that every workspace and
// checkpoint operation goes through: it answers the worktree, building it
// from the project's bare repository when it is missing, and refuses
// review-only pull-request worktrees, on which no checkpoint can be made.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "db/projects.hpp"
#include "error/app_error.hpp"

namespace quaverlin::session_workspace {

inline constexpr std::string_view kReviewOnlyMessage =
    "This is a review-only pull request session. Checkpoints are not available until the work is opened as a full "
    "session.";

// <home>/w/<short id of `session_id`>.
std::filesystem::path session_worktree_folder(std::string_view session_id);

// HEAD, never peeled, is symbolic to one of the session's lines.
bool worktree_head_on_session_line(const std::filesystem::path& worktree, std::string_view short_sid);
// HEAD is symbolic to exactly refs/quaverlin/reviews/<short id>/at.
bool worktree_head_is_review_ref(const std::filesystem::path& worktree, std::string_view short_sid);
bool is_review_only_session(std::string_view session_id);

// The session's worktree, created from the substrate when missing. Two
// callers for one session build it once (the second finds the first's).
Result<std::filesystem::path> require_session_worktree(app::AppState& state, std::string_view session_id);

// The worktree when it can be had: none (and no error) for a project without
// clone URL, for a session whose substrate refs have not reached this device
// and for a review-only worktree, which is never turned into a session line.
// Built under the session's materialisation lock, and never for a session
// deleted meanwhile ("Session <id> was deleted").
Result<std::optional<std::filesystem::path>> materialize_session_worktree(app::AppState& state,
                                                                          std::string_view session_id,
                                                                          const db::Project& project);

// A substrate session's worktree by its short id, built or repaired onto its
// line under the session's materialisation lock, so that an open and any
// other materialisation of one session never build it twice at once.
Result<std::filesystem::path> materialize_substrate_worktree_locked(app::AppState& state,
                                                                    const std::filesystem::path& bare,
                                                                    std::string_view short_sid);

// refs/quaverlin/sessions/<short id>/published of the bare repository, as 40
// hexadecimal digits; none when the repository or the ref is missing.
std::optional<std::string> read_session_published_oid(const std::filesystem::path& bare, std::string_view short_sid);

}  // namespace quaverlin::session_workspace
