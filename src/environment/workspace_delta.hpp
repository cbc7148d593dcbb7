#pragma once
// The changes of a work folder against a base tree: one operation per file
// added, modified or deleted, sorted by path. Used where a session's folder
// is not itself a git checkout. Blocking.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "environment/base_tree_files.hpp"
#include "error/app_error.hpp"

namespace quaverlin::environment {

struct FileAdd {
  std::string path;
  std::string content;  // empty for a file only measured
  bool executable = false;
  std::uint64_t size = 0;  // the file's bytes (a link's target text)
};
// A file only measured has neither a patch nor content.
struct FileModify {
  std::string path;
  std::optional<std::string> patch;    // text files: the unified diff
  std::optional<std::string> content;  // binary files: the work file's bytes
  bool executable = false;
  std::uint64_t size = 0;  // the work file's bytes
};
struct FileDelete {
  std::string path;
};
using FileOperation = std::variant<FileAdd, FileModify, FileDelete>;

const std::string& operation_path(const FileOperation& op);

struct WorkspaceDelta {
  std::uint32_t format_version = 1;
  std::map<std::string, std::string> grammar_versions;
  std::vector<FileOperation> operations;
};

struct WorkspaceDeltaLimits {
  // A file larger than this, in the folder or in the base, is measured and
  // never read whole: it is compared by size, then by blob id (hashed as it
  // streams), and its operation carries its size alone.
  std::uint64_t file_size_limit = std::numeric_limits<std::uint64_t>::max();
  // Whether additions and binary changes carry the file's bytes; without,
  // an addition is never read and both carry only the size.
  bool keep_contents = true;
};

// Walks `work_folder` (hidden files included, ".git" entries skipped, links
// not followed, paths the folder's ignore files exclude left out) and
// compares each file with the base. The first unreadable file is an io error.
Result<WorkspaceDelta> summarize_workspace_semantic_changes(const std::filesystem::path& work_folder,
                                                            const BaseTreeFiles& base,
                                                            const WorkspaceDeltaLimits& limits = {});

}  // namespace quaverlin::environment
