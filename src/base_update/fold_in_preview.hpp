#pragma once
// What a source checkpoint would bring into a session's current line: the
// semantic summary of every file changed between the source and its common
// ancestor with the line's tip (the preview an agent asks for before it
// folds the source in). Within the limits a caller sets, a side too large
// or binary is measured and never read nor parsed, and once a budget is
// spent no further file is read; the result names every file so left out.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <git2/diff.h>

#include "environment/workspace_semantic_summary.hpp"

namespace quaverlin::base_update {

struct FoldInPreviewInput {
  std::string source_checkpoint_id;
  std::filesystem::path bare_path;
  std::string short_sid;
  // A file whose blob on either side is larger than this is measured from
  // the object's header, never read.
  std::uint64_t file_size_limit = std::numeric_limits<std::uint64_t>::max();
  // No further file is read once the blobs read hold this many bytes in
  // all (both sides counted), nor once the next summary would take the
  // text past `text_limit` bytes.
  std::uint64_t read_limit = std::numeric_limits<std::uint64_t>::max();
  std::size_t text_limit = std::numeric_limits<std::size_t>::max();
};

// The text for the agent (the summaries, or one of the sentences for a
// source with nothing to bring in) with the files left out, in the diff's
// order (`head_size` is the common ancestor's side, `worktree_size` the
// source's); or the error text. `failed` is never set.
std::expected<environment::SemanticSummaryResult, std::string> fold_in_preview_blocking(const FoldInPreviewInput& input);

// What the walk over the changed files has spent of the limits so far.
struct SummaryBudget {
  std::uint64_t read = 0;
  bool spent = false;
};

// One changed file's summary, appended to `result.text` (after a line
// feed), or the file appended to `result.left_out`; never fails.
void append_file_semantic_summary(git_repository* repo, const git_diff_delta& delta, const FoldInPreviewInput& limits,
                                  SummaryBudget& budget, environment::SemanticSummaryResult& result);

}  // namespace quaverlin::base_update
