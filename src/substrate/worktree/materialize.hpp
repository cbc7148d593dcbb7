#pragma once
// The session worktree: <root>/w/<sid>, a linked worktree of the project's
// bare repository whose HEAD is a symbolic ref to one of the session's line
// refs, with its checkpoint payload in the session-state folder.
#include <filesystem>
#include <optional>
#include <string>

#include "environment/git_library.hpp"
#include "substrate/worktree/worktree_error.hpp"

namespace quaverlin::substrate::worktree {

std::filesystem::path session_worktree_dir(const std::filesystem::path& root, std::string_view name);

// Reuses a sound worktree, else sets a stale folder aside and builds it
// afresh, its index the staging kept with the line's tip checkpoint when
// there is one (as a restore of that checkpoint gives). `line_id` selects
// the line; without it the published checkpoint's line, else the newest line.
WorktreeResult<std::filesystem::path> ensure_session_worktree(const std::filesystem::path& bare,
                                                              const std::filesystem::path& root, std::string_view sid,
                                                              std::optional<std::string> line_id = std::nullopt);
// Whether a worktree whose HEAD names `head` (none when detached) is on one
// of the session's lines: a rebase of a line stopped on conflicts leaves
// HEAD detached, and that worktree is still the line's, its resolutions
// the user's.
bool worktree_on_session_line(const std::filesystem::path& worktree, const std::optional<std::string>& head,
                              std::string_view sid);
WorktreeResult<std::string> select_session_line(git_repository* bare, std::string_view sid,
                                                const std::optional<std::string>& line_id);
WorktreeResult<std::optional<std::string>> find_line_at_commit(git_repository* bare, std::string_view sid,
                                                               const git_oid& commit);
// Moves a stale worktree folder aside: a folder holding only .git is
// removed, any other gets the name "<name>.stale-<id>" beside it.
WorktreeResult<void> quarantine_stale_worktree(const std::filesystem::path& path, std::string_view sid);
// A pull request's head checked out in a review worktree of its own, whose
// HEAD is the local ref refs/quaverlin/reviews/<key>/at. A review worktree
// holding edits of the user's (the program's copied files aside) is neither
// refreshed nor moved: at the head it shows already it is answered as it
// is; at another the call fails, the folder and the review ref as they were.
// Commits of the user's on top of the pull request's head hold it back the
// same way whether or not its folder is there, which is built again on
// them. `branch` may be the review ref itself: the worktree is built again
// where it stood, and what of it is the user's stays recorded.
WorktreeResult<std::filesystem::path> ensure_review_worktree(const std::filesystem::path& bare,
                                                             const std::filesystem::path& root, std::string_view key,
                                                             std::string_view branch);
// The local ref a review worktree's HEAD names: refs/quaverlin/reviews/<key>/at.
std::string review_ref_name(std::string_view key);
// Deletes the review ref of `key` when there is one (its worktree stays):
// once the review is gone nothing keeps the pull request's commits.
WorktreeResult<void> remove_review_ref(const std::filesystem::path& bare, std::string_view key);

// Removes the registrations of `<bare>/worktrees` left on the temporary
// branch of `name` by a creation that stopped half-way (their HEAD still
// names refs/heads/quaverlin-substrate-worktree/<name>); the number removed.
WorktreeResult<std::size_t> remove_stale_temp_worktree_admins(const std::filesystem::path& bare,
                                                             std::string_view name);

// Removes the worktree folder and its registration (and what a stopped
// creation left of its temporary branch, and the folders set aside as
// <sid>.stale-<id> beside it), holding the session's write lock; the refs
// stay.
WorktreeResult<void> remove_session_worktree(const std::filesystem::path& bare, const std::filesystem::path& root,
                                             std::string_view sid);

}  // namespace quaverlin::substrate::worktree
