#pragma once
// The files of a base commit in a project's repository, read on demand: the
// path list of its tree once, a file's bytes when asked for. Blocking; each
// call opens the repository itself from its folder.

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <git2.h>

#include "error/app_error.hpp"

namespace quaverlin::environment {

struct BaseTreeFiles {
  std::filesystem::path repository_folder;
  std::set<std::string> files;  // every blob of the tree, "/"-separated, byte order
  git_oid tree_id{};
};

Result<std::unique_ptr<BaseTreeFiles>> collect_tree_files(const std::filesystem::path& repository_folder,
                                                          const git_oid& commit_id);
// The tip of `branch` ("origin/" dropped; refs/remotes/origin first, then
// refs/heads). Git error "Branch '{}' not found: {}" when neither resolves.
Result<std::unique_ptr<BaseTreeFiles>> collect_branch_tree_files(const std::filesystem::path& repository_folder,
                                                                 const std::string& branch);
// Nothing when the base has no such file.
Result<std::optional<std::string>> read_base_file(const BaseTreeFiles& base, const std::string& path);
Result<std::optional<std::string>> read_branch_file(const std::filesystem::path& repository_folder,
                                                    const std::string& branch, const std::string& path);
// True when refs/remotes/origin/{branch} or refs/heads/{branch} resolves.
// Never fails: an unopenable repository is false.
bool resolve_branch_oid(const std::filesystem::path& repository_folder, const std::string& branch);

}  // namespace quaverlin::environment
