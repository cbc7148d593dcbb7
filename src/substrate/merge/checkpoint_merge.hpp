#pragma once
// Merging one checkpoint of a session into its current line: the merge base
// and its refusals, the per-file merge written into the worktree for the user
// to settle, and the merge checkpoint that records the result.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "substrate/merge/file_merge.hpp"

struct git_repository;

namespace quaverlin::substrate::merge {

enum class DotZorvPolicy { ours, theirs, fresh };

struct MergeBaseError {
  enum class Kind { same_checkpoint, not_reachable, no_common_ancestor, source_descends_from_target, target_contains_source };
  Kind kind;
  std::string checkpoint;  // not_reachable: the id concerned
  [[nodiscard]] std::string message() const;
};

struct MergedFile {
  std::string path;
  std::string description;
  std::optional<std::string> merged;
  bool clean = true;
  std::uint8_t structural_case = 0;
  // The merged checkpoint's mode where it changed the base's (a new file,
  // an executable bit set or cleared, a link): the workspace's is kept otherwise.
  std::optional<std::uint32_t> mode;
  // Where each side was read for a file one side moved to `path` (the base
  // and the side that did not move it hold it at its old path); absent when
  // every side was read at `path`.
  struct SidePaths {
    std::string base, ours, theirs;
  };
  std::optional<SidePaths> read_at;
  // A conflict over where the file is rather than what it says (moved to
  // two places, moved on one side and deleted on the other, a file where the
  // other side keeps a folder): no text written for it settles it, one side
  // has to be kept. Unset on every other file.
  bool structural = false;
};

struct PreparedSubstrateMerge {
  std::vector<MergedFile> files;
  std::vector<std::string> conflict_paths;
  std::string lca_checkpoint_id;
};

// Whether a commit is one of the session's checkpoints: on one of its lines
// or one of its own WIP captures (the work a restore set aside), so that
// merging, forking and diffing take either.
bool is_session_checkpoint(git_repository* repo, std::string_view sid, std::string_view commit_hex);
std::expected<std::string, MergeBaseError> find_merge_base_checkpoint(const std::filesystem::path& bare,
                                                                      std::string_view sid, std::string_view target,
                                                                      std::string_view source);
Result<PreparedSubstrateMerge> prepare_substrate_merge(const std::filesystem::path& bare,
                                                       const std::filesystem::path& worktree, std::string_view base,
                                                       std::string_view source);
Result<void> apply_merge_to_worktree(const std::filesystem::path& worktree, const PreparedSubstrateMerge& merge);

struct MergeCheckpointRequest {
  std::filesystem::path home;
  std::string sid;
  std::string expected_tip;
  std::string source;
  DotZorvPolicy dot_zorv_policy = DotZorvPolicy::ours;
  std::string title;
  std::optional<std::string> description;
  std::optional<std::int64_t> recording_started_at_ms;
  std::optional<std::filesystem::path> recording;  // a captured recording, streamed
  std::optional<std::string> scrollback;
  std::optional<std::string> terminal_history;
  // Saves files that still hold the merge's conflict markers; without it
  // such a merge is refused so the user settles them first.
  bool keep_conflict_markers = false;
};

// The id of the merge checkpoint. The line moves only once the commit and
// its payload are both stored; a refused or failed merge leaves the line,
// the terminal state, the user's index and the worktree's .zorv folder as
// they were (the worktree's files stay as the user settled them). A file
// that differs from the current tip and holds conflict-marker lines neither
// the tip's nor the source's version of it held refuses the merge, naming
// the files, unless the request keeps the markers. A merge the session's
// own merge wrote (session_merge.hpp) is refused, whatever the request keeps,
// while a conflict that holds no markers waits for its side to be chosen.
Result<std::string> finalize_substrate_merge(const MergeCheckpointRequest& request);

}  // namespace quaverlin::substrate::merge
