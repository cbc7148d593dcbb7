#pragma once
// The uncommitted changes of a checkout described by their syntax
// structure: one semantic summary per changed file (against HEAD, untracked
// files included), joined by line feeds. A work tree file is read and
// compared as the user's diff of it reads and compares it. Within the
// limits a caller sets, a file too large or binary is not read whole nor
// parsed, and once a budget is spent no further file is read; the result
// names every file so left out. Blocking: run on a worker.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quaverlin::environment {

struct SemanticSummaryInput {
  std::filesystem::path worktree_path;
  std::optional<std::string> path_filter;  // one file, or the files under one folder
  // A file whose side in HEAD or in the work tree is larger than this is
  // measured, never read.
  std::uint64_t file_size_limit = std::numeric_limits<std::uint64_t>::max();
  // No further file is read once the files read hold this many bytes in
  // all (both sides counted), nor once the next summary would take the
  // text past `text_limit` bytes.
  std::uint64_t read_limit = std::numeric_limits<std::uint64_t>::max();
  std::size_t text_limit = std::numeric_limits<std::size_t>::max();
};

enum class LeftOutReason {
  binary,      // git diffs it as binary
  too_large,   // a side past `file_size_limit`
  past_limit,  // reached after a budget was spent: not looked at
};

struct LeftOutFile {
  std::string path;  // as the summaries name files (bytes that are not UTF-8 replaced)
  LeftOutReason reason = LeftOutReason::past_limit;
  // The sides' sizes in bytes (0 for a side that is not there); known for
  // binary and too large files.
  std::uint64_t head_size = 0;
  std::uint64_t worktree_size = 0;
};

struct SemanticSummaryResult {
  // The summaries, "No changes detected." when nothing changed, or the
  // error text when `failed`. Empty when every changed file was left out.
  // A line quoted from a file keeps its bytes, UTF-8 or not.
  std::string text;
  bool failed = false;
  std::vector<LeftOutFile> left_out;  // in the order of the changed files
};

SemanticSummaryResult summarize_workspace_semantics(const SemanticSummaryInput& input);

}  // namespace quaverlin::environment
