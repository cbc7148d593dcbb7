#pragma once
// Dropping a checkpoint with everything built on it: every line of the
// session that holds it is rewound to its first parent.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quaverlin::substrate::checkpoint {

struct DropCommitOutcome {
  std::vector<std::string> dropped_checkpoint_ids;
  std::vector<std::string> rewound_line_refs;
  // Where they all went back to.
  std::string rewound_to;
  std::optional<std::string> new_current_checkpoint_id;
  // Where the worktree was asked to follow: why its files could not all be
  // written, if they could not (the drop stands all the same).
  std::optional<std::string> worktree_error;
  std::optional<std::filesystem::path> recovery_folder;
};

struct DropCommitError {
  enum class Kind {
    open_repo,
    not_reachable,
    no_parent,
    on_base_branch,
    unsaved_work,
    git_operation,
    settling_merge,
    git,
  };
  Kind kind;
  std::string message;
};

// A line whose tip moves while the drop runs is not rewound: the drop fails
// with "rewind line ref" and keeps that line's new work.
// With `worktree`, the session's worktree follows a rewound line it is on,
// under the same lock: the files where the new tip differs are written. A
// drop that would write over unsaved work in one of them is refused first
// (`unsaved_work`, naming them), moving nothing; unsaved work elsewhere stays.
// A worktree whose git folder names another folder as its work tree is not
// the session's to write: the drop is refused (`open_repo`), moving nothing.
// So is a drop while git is stopped in the worktree in a merge, rebase,
// cherry-pick, revert or bisect (`git_operation`, with the words of
// `environment::refuse_during_git_operation`), and while a checkpoint merge
// is being settled there (`settling_merge`, with the words of
// `merge::refuse_while_merge_settling`), whatever line HEAD names.
std::expected<DropCommitOutcome, DropCommitError> drop_commit_with_cascade(
    const std::filesystem::path& bare, std::string_view sid, std::string_view target_hex, std::string_view base_branch,
    const std::optional<std::filesystem::path>& worktree = std::nullopt);

}  // namespace quaverlin::substrate::checkpoint
