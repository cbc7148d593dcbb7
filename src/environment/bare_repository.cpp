/*
 * Converts a checked-out repository to a bare one within the same folder. The status and index are
 * read first, and each reason to refuse is tested before the first rename, since later errors
 * return without moving anything back. Then the entries of .git move up, tracked files are
 * deleted, emptied folders are pruned and core.bare is set. One set of repository names serves the
 * clash check and both clean-up steps, so that clean-up cannot delete what was just moved up.
 */
#include "environment/bare_repository.hpp"

#include <algorithm>
#include <array>
#include <set>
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

// Reserved even when .git holds no such entry at the moment: an ignored top-level "logs" blocks
// the conversion of a repository that has no reflogs yet.
constexpr std::array<std::string_view, 20> kSkeletonNames = {
    "HEAD",       "config",         "description", "hooks",    "info",      "objects",  "refs",
    "packed-refs", "shallow",       "modules",     "worktrees", "logs",     "COMMIT_EDITMSG", "FETCH_HEAD",
    "MERGE_HEAD", "ORIG_HEAD",      "REBASE_HEAD", "index",    "commondir", "gitdir"};

// A link to a folder is removed as a link and its target stays untouched, because symlink_status
// does not follow it. Errors are dropped here; in the move loop, an entry that would not go can
// still surface as a failed rename.
void remove_entry(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(path, ec))) {
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
}

// What the work tree holds besides its commit: the number of uncommitted or
// untracked changes, the ignored paths (an ignored folder once, without its
// trailing '/') and the tracked paths with their modes.
struct WorkTreeContents {
  std::size_t changes = 0;
  std::set<std::string> ignored;
  std::vector<std::pair<std::string, std::uint32_t>> tracked;
};

Result<WorkTreeContents> read_work_tree(const fs::path& folder) {
  auto repo = open_repository(folder);
  if (!repo) return fail(repo.error());
  git_status_options opts = GIT_STATUS_OPTIONS_INIT;
  // Untracked folders are recursed into, so each file in them counts as a change. Ignored folders
  // are not, so "build/" arrives as one entry however much it holds.
  opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS | GIT_STATUS_OPT_INCLUDE_IGNORED;
  git_status_list* raw = nullptr;
  if (int rc = git_status_list_new(&raw, repo->get(), &opts); rc < 0) {
    return fail(git_step_error("Failed to get status", rc));
  }
  GitPtr<git_status_list> list(raw);
  WorkTreeContents contents;
  for (std::size_t i = 0; i < git_status_list_entrycount(list.get()); ++i) {
    const git_status_entry* entry = git_status_byindex(list.get(), i);
    if (entry->status != GIT_STATUS_IGNORED) {
      ++contents.changes;
      continue;
    }
    // Ignored entries exist only on the index-to-workdir side. The trailing '/' has to go because
    // later lookups use plain paths such as "build".
    std::string path = entry->index_to_workdir->old_file.path;
    while (path.ends_with('/')) path.pop_back();
    contents.ignored.insert(std::move(path));
  }
  auto index = open_index(repo->get());
  if (!index) return fail(index.error());
  // Once the caller has seen zero changes, the index matches HEAD, so these entries stand for the
  // committed files.
  for (std::size_t i = 0; i < git_index_entrycount(index->get()); ++i) {
    const git_index_entry* entry = git_index_get_byindex(index->get(), i);
    contents.tracked.emplace_back(entry->path, entry->mode);
  }
  return contents;
}

// "src/a.c" gives "src"; a path without '/' is returned whole, as find's npos makes substr take
// everything.
std::string first_component(std::string_view path) { return std::string(path.substr(0, path.find('/'))); }

// Removes `dir`'s empty folders from the bottom up (and `dir` itself when it
// ends up empty), never entering a link or an ignored folder.
void prune_empty_folders(const fs::path& dir, const fs::path& root, const std::set<std::string>& ignored) {
  std::error_code ec;
  std::vector<fs::path> children;
  // Listed in full before any removal, so that deleting children does not disturb an open
  // iterator.
  for (const auto& entry : fs::directory_iterator(dir, ec)) children.push_back(entry.path());
  for (const auto& child : children) {
    if (!fs::is_directory(fs::symlink_status(child, ec))) continue;
    // Relative to the root and with '/' separators, the form in which the library reported the
    // ignored paths.
    if (ignored.contains(child.lexically_relative(root).generic_string())) continue;
    prune_empty_folders(child, root, ignored);
  }
  // A folder that still holds an ignored file is not empty, so it stays, and so does each folder
  // above it.
  if (fs::is_empty(dir, ec) && !ec) fs::remove(dir, ec);
}

}  // namespace

Result<void> convert_to_bare_repository(const fs::path& folder) {
  std::error_code ec;
  const fs::path git_dir = folder / ".git";
  if (!fs::is_directory(fs::symlink_status(git_dir, ec))) return {};

  auto contents = read_work_tree(folder);
  if (!contents) return fail(contents.error());
  if (contents->changes > 0) {
    return fail(AppError::git(fmt::format(
        "Cannot convert {} to a bare repository: it has {} uncommitted or untracked change(s)", folder.string(),
        contents->changes)));
  }

  // The names are gathered before the moves, which would otherwise change the directory while it
  // is being read.
  std::vector<fs::path> sources;
  {
    fs::directory_iterator entries(git_dir, ec);
    if (ec) return fail(AppError::git(fmt::format("Failed to read .git/: {}", ec.message())));
    for (const auto& entry : entries) sources.push_back(entry.path());
  }
  // The repository's own entries take the folder's top level; an ignored
  // file there by the same name would be lost, so nothing starts.
  std::set<std::string> repository_names(kSkeletonNames.begin(), kSkeletonNames.end());
  for (const auto& source : sources) repository_names.insert(source.filename().string());
  std::set<std::string> clashes;
  for (const auto& path : contents->ignored) {
    // Only the top level can collide: ignored "logs/today.txt" clashes through "logs", while
    // "src/logs" yields "src" and passes.
    if (repository_names.contains(first_component(path))) clashes.insert(first_component(path));
  }
  if (!clashes.empty()) {
    std::string names;
    for (const auto& name : clashes) names += (names.empty() ? "" : ", ") + text::lossy_utf8(name);
    return fail(AppError::git(
        fmt::format("Cannot convert {} to a bare repository: ignored files would be overwritten by the "
                    "repository's own: {}",
                    folder.string(), names)));
  }

  std::vector<std::string> moved;
  for (const auto& source : sources) {
    std::string name = text::lossy_utf8(source.filename().string());
    fs::path destination = folder / source.filename();
    // Changes and ignored clashes were refused above, so a file found here is a tracked one whose
    // content the objects hold. It must go first, as a rename cannot replace a folder that has
    // entries.
    if (fs::exists(fs::symlink_status(destination, ec))) remove_entry(destination);
    fs::rename(source, destination, ec);
    if (ec) return fail(AppError::git(fmt::format("Failed to move {}: {}", name, ec.message())));
    moved.push_back(std::move(name));
  }
  // Removes only an empty folder, so anything still left in .git makes this fail instead of being
  // deleted.
  fs::remove(git_dir, ec);
  if (ec) return fail(AppError::git(fmt::format("Failed to remove .git/: {}", ec.message())));

  // The committed files go (they live on in the objects); ignored ones stay.
  for (const auto& [path, mode] : contents->tracked) {
    // Without this skip, a tracked top-level file named "HEAD" would lead to deleting the
    // repository's own HEAD, which now has that path.
    if (repository_names.contains(first_component(path))) continue;  // replaced by the repository's own entry
    fs::path file = folder / path;
    // A submodule is one index entry but a whole folder on disk, so it is removed recursively.
    if (mode == GIT_FILEMODE_COMMIT) {
      remove_entry(file);
    } else if (!fs::is_directory(fs::symlink_status(file, ec))) {
      fs::remove(file, ec);
    }
  }
  fs::directory_iterator work_tree(folder, ec);
  if (ec) return fail(AppError::git(fmt::format("Failed to read repo dir: {}", ec.message())));
  std::vector<fs::path> folders;
  for (const auto& entry : work_tree) {
    std::string name = entry.path().filename().string();
    // Matches only ignored folders at the top level; deeper ones are recognised during pruning by
    // their relative path.
    if (repository_names.contains(name) || contents->ignored.contains(name)) continue;
    if (fs::is_directory(fs::symlink_status(entry.path(), ec))) folders.push_back(entry.path());
  }
  for (const auto& dir : folders) prune_empty_folders(dir, folder, contents->ignored);
  if (!contents->ignored.empty()) {
    std::string names;
    for (const auto& path : contents->ignored) names += (names.empty() ? "" : ", ") + text::lossy_utf8(path);
    logging::logger(kGitLogTarget)->info("Kept ignored files in {}: {}", folder.string(), names);
  }

  ensure_git_library();
  git_config* config_raw = nullptr;
  // Opens this one file rather than the merged configuration, so the setting lands in the
  // repository and not in the user's own config.
  if (int rc = git_config_open_ondisk(&config_raw, (folder / "config").c_str()); rc < 0) {
    return fail(git_step_error("Failed to open git config", rc));
  }
  GitPtr<git_config> config(config_raw);
  if (int rc = git_config_set_bool(config.get(), "core.bare", 1); rc < 0) {
    return fail(git_step_error("Failed to set core.bare=true", rc));
  }
  // Opened only to prove that the result works as a bare repository; the handle is freed at once.
  git_repository* bare = nullptr;
  if (int rc = git_repository_open_bare(&bare, folder.c_str()); rc < 0) {
    return fail(git_step_error("Failed to verify bare repo", rc));
  }
  git_repository_free(bare);
  logging::logger(kGitLogTarget)->info("Converted {} to bare repository", folder.string());
  return {};
}

}  // namespace quaverlin::environment
