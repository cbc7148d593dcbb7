#pragma once
// Semantic diffs of one file for the history viewer: in one commit (against
// its first parent) and between two revisions. A side where the file does
// not exist is empty text (a root commit's parent holds none); a file moved
// to the path is compared with its old path, as its patch is. Fails as
// diff_file_between_refs does for a revision that names no commit and for a
// path in neither side; for a file git diffs as binary ("{} is a binary
// file"), and for a side larger than files::kLargestFileSent, never read.
// The sides are compared as the bytes they are (an edit of a byte that is
// not UTF-8 is a changed line); the diff's texts hold those bytes, which
// show as U+FFFD where it is written out as JSON.
// Blocking: run on a worker.

#include <string>

#include "error/app_error.hpp"
#include "semantic_diff/records.hpp"

namespace quaverlin::environment {

Result<semantic_diff::SemanticFileDiff> commit_file_semantic_diff_task(const std::string& repo_path,
                                                                        const std::string& commit_id,
                                                                        const std::string& file_path);

Result<semantic_diff::SemanticFileDiff> refs_semantic_diff_task(const std::string& repo_path,
                                                                 const std::string& base_ref,
                                                                 const std::string& file_path,
                                                                 const std::string& head_ref);

}  // namespace quaverlin::environment
