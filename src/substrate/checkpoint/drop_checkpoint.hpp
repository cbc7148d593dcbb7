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
};

struct DropCommitError {
  enum class Kind { open_repo, not_reachable, no_parent, on_base_branch, git };
  Kind kind;
  std::string message;
};

// A line whose tip moves while the drop runs is not rewound: the drop fails
// with "rewind line ref" and keeps that line's new work.
std::expected<DropCommitOutcome, DropCommitError> drop_commit_with_cascade(const std::filesystem::path& bare,
                                                                           std::string_view sid,
                                                                           std::string_view target_hex,
                                                                           std::string_view base_branch);

}  // namespace quaverlin::substrate::checkpoint
