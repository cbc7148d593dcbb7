#include "environment/bare_repository.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "environment/git_library.hpp"
#include "environment/repository.hpp"
#include "text/utf8.hpp"
#include "logging/logger.hpp"

namespace quaverlin::environment {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 20> kSkeletonNames = {
    "HEAD",       "config",         "description", "hooks",    "info",      "objects",  "refs",
    "packed-refs", "shallow",       "modules",     "worktrees", "logs",     "COMMIT_EDITMSG", "FETCH_HEAD",
    "MERGE_HEAD", "ORIG_HEAD",      "REBASE_HEAD", "index",    "commondir", "gitdir"};

void remove_entry(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(path, ec))) {
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
}

// Changes the work tree holds that a commit doesn't (ignored files aside).
Result<std::size_t> uncommitted_changes(const fs::path& folder) {
  auto repo = open_repository(folder);
  if (!repo) return fail(repo.error());
  git_status_options opts = GIT_STATUS_OPTIONS_INIT;
  opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  git_status_list* list = nullptr;
  if (int rc = git_status_list_new(&list, repo->get(), &opts); rc < 0) {
    return fail(git_step_error("Failed to get status", rc));
  }
  std::size_t count = git_status_list_entrycount(list);
  git_status_list_free(list);
  return count;
}

}  // namespace

Result<void> convert_to_bare_repository(const fs::path& folder) {
  std::error_code ec;
  const fs::path git_dir = folder / ".git";
  if (!fs::is_directory(fs::symlink_status(git_dir, ec))) return {};

  auto changes = uncommitted_changes(folder);
  if (!changes) return fail(changes.error());
  if (*changes > 0) {
    return fail(AppError::git(fmt::format(
        "Cannot convert {} to a bare repository: it has {} uncommitted or untracked change(s)", folder.string(),
        *changes)));
  }

  std::vector<std::string> moved;
  fs::directory_iterator entries(git_dir, ec);
  if (ec) return fail(AppError::git(fmt::format("Failed to read .git/: {}", ec.message())));
  std::vector<fs::path> sources;
  for (const auto& entry : entries) sources.push_back(entry.path());
  for (const auto& source : sources) {
    std::string name = text::lossy_utf8(source.filename().string());
    fs::path destination = folder / name;
    if (fs::exists(fs::symlink_status(destination, ec))) remove_entry(destination);
    fs::rename(source, destination, ec);
    if (ec) return fail(AppError::git(fmt::format("Failed to move {}: {}", name, ec.message())));
    moved.push_back(std::move(name));
  }
  fs::remove(git_dir, ec);
  if (ec) return fail(AppError::git(fmt::format("Failed to remove .git/: {}", ec.message())));

  fs::directory_iterator work_tree(folder, ec);
  if (ec) return fail(AppError::git(fmt::format("Failed to read repo dir: {}", ec.message())));
  std::vector<fs::path> leftovers;
  for (const auto& entry : work_tree) {
    std::string name = text::lossy_utf8(entry.path().filename().string());
    bool keep = std::ranges::find(kSkeletonNames, name) != kSkeletonNames.end() ||
                std::ranges::find(moved, name) != moved.end();
    if (!keep) leftovers.push_back(entry.path());
  }
  for (const auto& path : leftovers) remove_entry(path);

  ensure_git_library();
  git_config* config_raw = nullptr;
  if (int rc = git_config_open_ondisk(&config_raw, (folder / "config").c_str()); rc < 0) {
    return fail(git_step_error("Failed to open git config", rc));
  }
  GitPtr<git_config> config(config_raw);
  if (int rc = git_config_set_bool(config.get(), "core.bare", 1); rc < 0) {
    return fail(git_step_error("Failed to set core.bare=true", rc));
  }
  git_repository* bare = nullptr;
  if (int rc = git_repository_open_bare(&bare, folder.c_str()); rc < 0) {
    return fail(git_step_error("Failed to verify bare repo", rc));
  }
  git_repository_free(bare);
  logging::logger(kGitLogTarget)->info("Converted {} to bare repository", folder.string());
  return {};
}

}  // namespace quaverlin::environment
