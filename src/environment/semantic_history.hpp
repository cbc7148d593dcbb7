#pragma once
// Semantic diffs of one file for the history viewer: in one commit (against
// its first parent) and between two revisions. A side where the file does
// not exist is empty text (a root commit's parent holds none); a file moved
// to the path is compared with its old path, as its patch is. Fails as
// diff_file_between_refs does for a revision that names no commit and for a
// path in neither side; for a file git diffs as binary ("{} is a binary
// file"), and for a side larger than files::kLargestFileSent, never read.
// A side larger than semantic_diff::kLargestDiffedSide (but not past
// files::kLargestFileSent) is measured from its blob's header and never read
// either: the answer is both sides' sizes, no diff, as the Changes pane
// answers such a file.
// The sides are compared as the bytes they are (an edit of a byte that is
// not UTF-8 is a changed line); the diff's texts hold those bytes, which
// show as U+FFFD where it is written out as JSON.
// Blocking: run on a worker.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "error/app_error.hpp"
#include "json/value.hpp"
#include "semantic_diff/records.hpp"

namespace quaverlin::environment {

// The sizes of a file's two sides where one is too large to diff; 0 for a
// side where the file does not exist.
struct SidesTooLarge {
  std::uint64_t old_size = 0;
  std::uint64_t new_size = 0;
};
using HistoryFileDiff = std::variant<semantic_diff::SemanticFileDiff, SidesTooLarge>;

Result<HistoryFileDiff> commit_file_semantic_diff_task(const std::string& repo_path, const std::string& commit_id,
                                                       const std::string& file_path);

Result<HistoryFileDiff> refs_semantic_diff_task(const std::string& repo_path, const std::string& base_ref,
                                                const std::string& file_path, const std::string& head_ref);

// The answer of the history's semantic diff commands: the diff's record
// (semantic_diff::to_json), or semantic_diff::too_large_diff_value for
// `file_path`.
json::Value to_json(const HistoryFileDiff& diff, std::string_view file_path);

}  // namespace quaverlin::environment
