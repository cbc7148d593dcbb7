#pragma once
// Semantic diffs of one file for the history viewer: in one commit (against
// its first parent) and between two revisions. A side where the revision or
// the file does not exist counts as empty text; a file moved to the path is
// compared with its old path, as its patch is. Blocking: run on a worker.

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
