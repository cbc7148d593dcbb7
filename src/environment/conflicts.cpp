#include "environment/conflicts.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "environment/repository.hpp"
#include "environment/worktree_paths.hpp"
#include "text/utf8.hpp"

namespace quaverlin::environment {
namespace {

enum class Side { ours, theirs };

std::string entry_path(const git_index_entry* entry) { return entry ? text::lossy_utf8(entry->path) : std::string(); }

// The blob of `side` of the first conflict on `path`, if any.
Result<std::optional<std::string>> conflict_side(git_repository* repo, const std::string& path, Side side) {
  auto index = open_index(repo);
  if (!index) return fail(index.error());
  std::optional<std::string> bytes;
  auto find_side = [&](const IndexConflict& conflict) {
    const git_index_entry* wanted = side == Side::ours ? conflict.ours : conflict.theirs;
    if (!wanted || entry_path(wanted) != path) return true;
    bytes = read_blob(repo, wanted->id);
    return false;
  };
  if (auto walked = for_each_conflict(index->get(), "Failed to read conflict", find_side); !walked) {
    return fail(walked.error());
  }
  return bytes;
}

Result<void> stage_path(git_repository* repo, const std::string& path) {
  auto index = open_index(repo);
  if (!index) return fail(index.error());
  if (int rc = git_index_add_bypath(index->get(), path.c_str()); rc < 0) {
    return fail(git_step_error("Failed to stage resolved file", rc));
  }
  if (int rc = git_index_write(index->get()); rc < 0) return fail(git_step_error("Failed to write index", rc));
  return {};
}

Result<void> resolve_with(git_repository* repo, const std::string& path, Side side) {
  const char* name = side == Side::ours ? "ours" : "theirs";
  auto file = resolve_repository_path(repo, path);
  if (!file) return fail(file.error());
  auto content = conflict_side(repo, path, side);
  if (!content) return fail(content.error());
  if (!*content) return fail(AppError::git(fmt::format("No '{}' version found for conflict", name)));
  std::ofstream out(*file, std::ios::binary | std::ios::trunc);
  out.write((*content)->data(), static_cast<std::streamsize>((*content)->size()));
  out.close();
  if (!out) {
    return fail(AppError::git(fmt::format("Failed to write {} version: {}", name, std::strerror(errno))));
  }
  return stage_path(repo, path);
}

}  // namespace

Result<void> for_each_conflict(git_index* index, std::string_view read_failure,
                               const std::function<bool(const IndexConflict&)>& visit) {
  git_index_conflict_iterator* raw = nullptr;
  if (int rc = git_index_conflict_iterator_new(&raw, index); rc < 0) {
    return fail(git_step_error("Failed to get conflicts", rc));
  }
  GitPtr<git_index_conflict_iterator> it(raw);
  for (;;) {
    IndexConflict conflict;
    int rc = git_index_conflict_next(&conflict.ancestor, &conflict.ours, &conflict.theirs, it.get());
    if (rc == GIT_ITEROVER) return {};
    if (rc < 0) return fail(git_step_error(read_failure, rc));
    if (!visit(conflict)) return {};
  }
}

Result<std::vector<std::string>> list_conflicted_files(git_repository* repo) {
  auto index = open_index(repo);
  if (!index) return fail(index.error());
  std::vector<std::string> paths;
  auto add_path = [&](const IndexConflict& conflict) {
    const git_index_entry* side = conflict.ours ? conflict.ours : conflict.theirs;
    if (!side) return true;
    std::string path = entry_path(side);
    if (std::ranges::find(paths, path) == paths.end()) paths.push_back(std::move(path));
    return true;
  };
  if (auto walked = for_each_conflict(index->get(), "Failed to read conflict entry", add_path); !walked) {
    return fail(walked.error());
  }
  return paths;
}

Result<void> resolve_conflict_with_ours(git_repository* repo, const std::string& path) {
  return resolve_with(repo, path, Side::ours);
}

Result<void> resolve_conflict_with_theirs(git_repository* repo, const std::string& path) {
  return resolve_with(repo, path, Side::theirs);
}

Result<void> accept_conflict_resolution(git_repository* repo, const std::string& path) {
  if (auto file = resolve_repository_path(repo, path); !file) return fail(file.error());
  return stage_path(repo, path);
}

Result<void> resolve_conflict(git_repository* repo, const std::string& path, std::string_view strategy) {
  if (strategy == "ours") return resolve_conflict_with_ours(repo, path);
  if (strategy == "theirs") return resolve_conflict_with_theirs(repo, path);
  if (strategy == "accept") return accept_conflict_resolution(repo, path);
  return fail(AppError::git(fmt::format(
      "Unknown conflict resolution strategy: '{}'. Use 'ours', 'theirs', or 'accept'.", strategy)));
}

}  // namespace quaverlin::environment
