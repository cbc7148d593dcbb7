#include "session_registry/worktree_work.hpp"

#include <git2.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "db/project_tables.hpp"
#include "environment/disk_entry.hpp"
#include "environment/git_library.hpp"
#include "environment/head_index.hpp"
#include "environment/repository.hpp"

namespace quaverlin::session_registry {

namespace fs = std::filesystem;
using environment::GitPtr;

namespace {

constexpr std::string_view kProgramLogsFolder = ".zorv/logs/";

// Whether the file at `path` holds exactly the blob `expected`: a link its
// target text, against a link entry; a regular file its bytes, against a
// file entry of either mode (the executable bit is not compared).
bool holds_blob(const fs::path& file, const git_tree_entry* expected) {
  const auto entry = environment::disk_entry(file);
  if (!entry || !*entry) return false;
  const auto mode = git_tree_entry_filemode(expected);
  const bool link = (*entry)->mode == GIT_FILEMODE_LINK;
  if (link ? mode != GIT_FILEMODE_LINK : mode != GIT_FILEMODE_BLOB && mode != GIT_FILEMODE_BLOB_EXECUTABLE) {
    return false;
  }
  return git_oid_equal(&(*entry)->id, git_tree_entry_id(expected)) != 0;
}

bool same_as_checkout(git_tree* head, const fs::path& worktree, const std::string& path) {
  if (head == nullptr) return false;
  git_tree_entry* raw = nullptr;
  if (git_tree_entry_bypath(&raw, head, path.c_str()) != 0) return false;
  GitPtr<git_tree_entry> entry(raw);
  return holds_blob(worktree / path, entry.get());
}

// A file the checkout was writing when the creation was cut short: the
// start of what the commit holds at that path (possibly nothing yet).
bool partly_checked_out(git_repository* repo, git_tree* head, const fs::path& worktree, const std::string& path) {
  if (head == nullptr) return false;
  git_tree_entry* raw = nullptr;
  if (git_tree_entry_bypath(&raw, head, path.c_str()) != 0) return false;
  GitPtr<git_tree_entry> entry(raw);
  const auto mode = git_tree_entry_filemode(entry.get());
  if (mode != GIT_FILEMODE_BLOB && mode != GIT_FILEMODE_BLOB_EXECUTABLE) return false;
  const fs::path file = worktree / path;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return false;
  const auto size = fs::file_size(file, ec);
  git_blob* blob_raw = nullptr;
  if (ec || git_blob_lookup(&blob_raw, repo, git_tree_entry_id(entry.get())) != 0) return false;
  GitPtr<git_blob> blob(blob_raw);
  const auto blob_size = static_cast<std::uintmax_t>(git_blob_rawsize(blob.get()));
  if (size > blob_size) return false;
  std::ifstream in(file, std::ios::binary);
  std::string content(static_cast<std::size_t>(size), '\0');
  if (size > 0 && !in.read(content.data(), static_cast<std::streamsize>(size))) return false;
  return std::string_view(static_cast<const char*>(git_blob_rawcontent(blob.get())), content.size()) == content;
}

bool same_as_seeded(const SeededFiles& seeded, const fs::path& worktree, const std::string& path) {
  auto [begin, end] = seeded.equal_range(path);
  if (begin == end) return false;
  const fs::path file = worktree / path;
  std::error_code ec;
  const auto status = fs::symlink_status(file, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  const auto size = fs::file_size(file, ec);
  if (ec) return false;
  std::optional<db::Bytes> content;
  for (auto it = begin; it != end; ++it) {
    // Read once, and only when a stored file has the same size.
    if (it->second.size() != size) continue;
    if (!content) {
      std::ifstream in(file, std::ios::binary);
      content.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) return false;
    }
    if (*content == it->second) return true;
  }
  return false;
}

// A worktree that does not open: anything besides its link to the
// repository may be work.
bool holds_anything_but_link(const fs::path& worktree) {
  std::error_code ec;
  for (fs::directory_iterator it(worktree, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != ".git") return true;
  }
  return static_cast<bool>(ec);
}

// The test of worktree_may_hold_work; `to_the_end` goes on past the first
// piece of work to count the ignored files that are work.
WorktreeWork walk_worktree(const fs::path& worktree, const SeededFiles& seeded, bool to_the_end) {
  WorktreeWork work;
  auto repo = environment::open_repository(worktree);
  if (!repo) {
    work.may_hold_work = holds_anything_but_link(worktree);
    return work;
  }
  GitPtr<git_tree> head;
  {
    git_object* raw = nullptr;
    if (git_revparse_single(&raw, repo->get(), "HEAD^{tree}") == 0) head.reset(reinterpret_cast<git_tree*>(raw));
  }
  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  // Ignored files too: an edited ".env", a local database or build output
  // is the user's, and exists nowhere else.
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
                  GIT_STATUS_OPT_INCLUDE_IGNORED | GIT_STATUS_OPT_RECURSE_IGNORED_DIRS |
                  GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
  auto listed = environment::status_against_head(repo->get(), options);
  if (!listed) {
    work.may_hold_work = true;
    return work;
  }
  const GitPtr<git_status_list> list = std::move(*listed);
  constexpr unsigned staged = GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_MODIFIED | GIT_STATUS_INDEX_TYPECHANGE |
                              GIT_STATUS_INDEX_RENAMED;
  constexpr unsigned present = GIT_STATUS_WT_NEW | GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_TYPECHANGE |
                               GIT_STATUS_WT_RENAMED | GIT_STATUS_IGNORED;
  // No index: the creation never finished its checkout, and nobody was
  // handed the worktree to work in.
  std::error_code ec;
  const bool cut_short = !fs::exists(fs::path(git_repository_path(repo->get())) / "index", ec);
  const std::size_t count = git_status_list_entrycount(list.get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_status_entry* entry = git_status_byindex(list.get(), i);
    const git_diff_delta* delta = entry == nullptr ? nullptr
                                  : entry->index_to_workdir != nullptr ? entry->index_to_workdir
                                                                       : entry->head_to_index;
    if (delta == nullptr || delta->new_file.path == nullptr) {
      work.may_hold_work = true;
      return work;
    }
    const std::string path = delta->new_file.path;
    const unsigned bits = entry->status;
    // The program's own logs of the session's start-up commands, which it
    // keeps out of the status through info/exclude.
    if (bits == GIT_STATUS_IGNORED && path.starts_with(kProgramLogsFolder)) continue;
    // Staged content the commit lacks lives only in the index.
    const bool held = (bits & (GIT_STATUS_CONFLICTED | GIT_STATUS_WT_UNREADABLE | staged)) != 0 ||
                      ((bits & present) != 0 && !same_as_checkout(head.get(), worktree, path) &&
                       !same_as_seeded(seeded, worktree, path) &&
                       !(cut_short && partly_checked_out(repo->get(), head.get(), worktree, path)));
    if (!held) continue;
    work.may_hold_work = true;
    if (!to_the_end) return work;
    if (bits == GIT_STATUS_IGNORED) {
      ++work.ignored_file_count;
      if (work.ignored_file_examples.size() < kIgnoredFileExamples) work.ignored_file_examples.push_back(path);
    }
  }
  return work;
}

}  // namespace

bool worktree_may_hold_work(const fs::path& worktree, const SeededFiles& seeded) {
  return walk_worktree(worktree, seeded, false).may_hold_work;
}

WorktreeWork inspect_worktree_work(const fs::path& worktree, const SeededFiles& seeded) {
  return walk_worktree(worktree, seeded, true);
}

SeededFiles project_seeded_files(const db::Pool& pool, std::string_view project_id) {
  SeededFiles seeded;
  auto files = db::fetch_copy_pattern_files(pool, project_id);
  if (!files) return seeded;
  for (auto& file : *files) seeded.emplace(std::move(file.pattern), std::move(file.content));
  return seeded;
}

}  // namespace quaverlin::session_registry
