/*
 * Places a work tree by its resolved folder: the session lookup decides both whether commit bytes
 * are written as they are and which ref prefix counts as the work tree's own.
 */
#include "environment/work_tree_branches.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "paths/paths.hpp"

namespace quaverlin::environment {

std::optional<std::string> session_of_work_tree(const std::filesystem::path& top) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path sessions = fs::weakly_canonical(paths::quaverlin_home_dir() / "w", ec);
  if (ec) return std::nullopt;
  const fs::path folder = fs::weakly_canonical(top, ec);
  if (ec) return std::nullopt;
  // Compares text only, so links had to be resolved on both sides first: w/ab12/src gives
  // "ab12/src" and thus "ab12", w itself gives ".", a folder elsewhere starts with "..".
  const fs::path inside = folder.lexically_relative(sessions);
  if (inside.empty()) return std::nullopt;
  const std::string first = inside.begin()->string();
  if (first.empty() || first == "." || first == "..") return std::nullopt;
  return first;
}

bool writes_commit_bytes(git_repository* repo) {
  const char* workdir = git_repository_workdir(repo);
  return workdir != nullptr && session_of_work_tree(workdir).has_value();
}

bool is_work_tree_branch(git_repository* repo, std::string_view ref) {
  const char* workdir = git_repository_workdir(repo);
  if (workdir == nullptr) return false;
  const std::string name(ref);
  int valid = 0;
  // A NUL is refused first, since c_str() would show git only the part before it.
  if (name.find('\0') != std::string::npos || git_reference_name_is_valid(&valid, name.c_str()) < 0 || valid == 0) {
    git_error_clear();
    return false;
  }
  // The session's lines, as its worktree's HEAD names them.
  const std::string prefix = [&] {
    if (auto sid = session_of_work_tree(workdir)) return "refs/quaverlin/sessions/" + *sid + "/lines/";
    return std::string("refs/heads/");
  }();
  // The prefix's closing slash keeps session ab from matching the lines of ab12.
  return name.size() > prefix.size() && name.starts_with(prefix);
}

}  // namespace quaverlin::environment
