/*
 * Notes how the files a tool may touch stand before it runs, then compares them with the disk
 * afterwards and undoes or lists each difference. The constructor takes the first note, and
 * keep_writes_out takes a second over the noted paths and those that have appeared since, through
 * the same reach. Contents are held in memory within a budget; a change to a file beyond it can be
 * noticed but not undone. A path that cannot be undone is logged and counted, and the others are
 * still handled.
 */
#include "session_registry/tool_writes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "environment/copied_files.hpp"
#include "environment/git_library.hpp"
#include "environment/repository.hpp"
#include "files/folders_without_links.hpp"
#include "files/fresh_file.hpp"
#include "files/read_regular_file.hpp"
#include "logging/logger.hpp"

namespace quaverlin::session_registry {

namespace fs = std::filesystem;

namespace {

auto log() { return logging::logger("quaverlin_lib::acp::session::tool_writes"); }

// The reach is the agent's too: what it holds is kept in memory only up to
// these sizes, and a larger file is told apart by its size, time and inode.
constexpr std::size_t kFileKept = std::size_t{16} * 1024 * 1024;
// Each pass over the files starts with this much. Four files of 16 MiB use it up, and a fifth that
// is not empty is noted as unkept.
constexpr std::size_t kAllKept = std::size_t{64} * 1024 * 1024;

// Notes one path without following a link at its end, and takes the bytes it keeps off the
// caller's budget.
NotedFile note_file(const fs::path& path, std::size_t& budget) {
  NotedFile out;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing entry, or a parent that is no folder, means absent. After any other error
    // something may stand there, so it must not pass for absent.
    if (errno != ENOENT && errno != ENOTDIR) out.kind = NotedFile::Kind::other;
    return out;
  }
  out.mode = st.st_mode & 07777U;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    auto target = fs::read_symlink(path, ec);
    if (!ec) {
      out.kind = NotedFile::Kind::link;
      out.bytes = target.string();
      return out;
    }
    out.kind = NotedFile::Kind::other;
  } else if (S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size <= kFileKept && size <= budget) {
      // The file may have grown since lstat, so the reader is given the limit too. A failed read
      // costs no budget and leaves the file unkept.
      if (auto text = files::read_regular_file(path, path.string(), std::min(kFileKept, budget))) {
        budget -= text->size();
        out.kind = NotedFile::Kind::file;
        out.bytes = std::move(*text);
        return out;
      }
    }
    out.kind = NotedFile::Kind::unkept;
  } else {
    out.kind = NotedFile::Kind::other;
  }
  out.mode = st.st_mode;
  out.size = static_cast<std::uintmax_t>(st.st_size);
  // Seconds and nanoseconds become one number: 5 s and 20 ns give 5000000020.
  out.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  out.inode = st.st_ino;
  return out;
}

// The paths in reach the index tracks and those status lists; none when
// status cannot be read.
std::optional<std::set<std::string, std::less<>>> paths_in_reach(git_repository* repo, const ToolReach& reach) {
  // The index lacks untracked files and status lacks unchanged ones, so both are read; the set
  // keeps a path found in both once.
  std::set<std::string, std::less<>> out;
  git_index* raw_index = nullptr;
  if (git_repository_index(&raw_index, repo) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  environment::GitPtr<git_index> index(raw_index);
  for (std::size_t i = 0; i < git_index_entrycount(index.get()); ++i) {
    const git_index_entry* entry = git_index_get_byindex(index.get(), i);
    if (reach(entry->path)) out.emplace(entry->path);
  }
  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  // Without recursion a new folder would be one entry, and the files in it would not be seen.
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
                  GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
  git_status_list* raw = nullptr;
  if (git_status_list_new(&raw, repo, &options) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  environment::GitPtr<git_status_list> listed(raw);
  auto take = [&](const git_diff_delta* delta) {
    // Status leaves a side null when nothing differs there.
    if (delta == nullptr) return;
    for (const char* path : {delta->old_file.path, delta->new_file.path}) {
      if (path != nullptr && reach(path)) out.emplace(path);
    }
  };
  for (std::size_t i = 0; i < git_status_list_entrycount(listed.get()); ++i) {
    const git_status_entry* entry = git_status_byindex(listed.get(), i);
    take(entry->head_to_index);
    take(entry->index_to_workdir);
  }
  return out;
}

// Written beside and renamed over, never through a link: no folder on the
// way may be one.
Result<void> put_back(const fs::path& worktree, const std::string& relative, const NotedFile& was) {
  const fs::path path(relative);
  if (auto folders = files::create_folders_without_links(worktree, path.parent_path()); !folders) return folders;
  const fs::path target = worktree / path;
  // The temporary stands in the target's own folder, so the rename stays on one file system and
  // replaces the entry in one step. If a folder now stands at the target, the rename fails.
  const fs::path next = files::temporary_name_beside(target);
  std::error_code ec;
  if (was.kind == NotedFile::Kind::link) {
    fs::create_symlink(was.bytes, next, ec);
    if (ec) return fail(AppError::io(fmt::format("Failed to create {}: {}", next.string(), ec.message())));
  } else {
    if (auto written = files::write_fresh_file(next, was.bytes); !written) return written;
    fs::permissions(next, static_cast<fs::perms>(was.mode), ec);
  }
  fs::rename(next, target, ec);
  if (ec) {
    // Taken first, because the removal below reuses ec and would overwrite the reason.
    const std::string cause = ec.message();
    fs::remove(next, ec);
    return fail(AppError::io(fmt::format("Failed to put back {}: {}", target.string(), cause)));
  }
  return {};
}

Result<void> take_away(const fs::path& worktree, const std::string& relative) {
  const fs::path path(relative);
  // Deleting through a linked folder could remove a file outside the worktree, so the way there is
  // checked first.
  if (auto folders = files::create_folders_without_links(worktree, path.parent_path()); !folders) return folders;
  std::error_code ec;
  fs::remove(worktree / path, ec);
  if (ec) return fail(AppError::io(fmt::format("Failed to remove {}: {}", (worktree / path).string(), ec.message())));
  return {};
}

// The two kinds whose bytes were kept whole, and so the only ones put_back may be given.
bool kept_as_it_was(NotedFile::Kind kind) { return kind == NotedFile::Kind::file || kind == NotedFile::Kind::link; }

// The files in reach of the worktree at `worktree`; none when it is no
// work tree of its own there (a plain folder), where nothing is captured.
std::optional<FilesInReach> note_files_in_reach(const fs::path& worktree, ToolReach reach) {
  auto repo = environment::open_work_tree_at(worktree);
  if (!repo) return std::nullopt;
  auto paths = paths_in_reach(repo->get(), reach);
  if (!paths) {
    log()->warn("The files in reach of the worktree {} could not be listed: what runs there is not undone",
                worktree.string());
    return std::nullopt;
  }
  FilesInReach out{worktree, std::move(reach), {}, std::nullopt};
  out.head_tree = environment::rev_parse_oid(repo->get(), "HEAD^{tree}");
  std::size_t budget = kAllKept;
  // The paths come sorted, so earlier names are first to use the budget.
  for (const auto& path : *paths) out.files.emplace(path, note_file(worktree / path, budget));
  return out;
}

// Undoes, against what `before` noted, what has changed in reach since
// (ToolRunInReach::keep_writes_out).
ToolWritesKept keep_tool_writes_out(const FilesInReach& before) {
  ToolWritesKept kept;
  auto repo = environment::open_work_tree_at(before.worktree);
  if (!repo) {
    log()->warn("The worktree {} no longer opens: what ran there is left as it is", before.worktree.string());
    return kept;
  }
  // If the listing fails, the noted paths are still checked; only files new since then go unseen.
  auto paths = paths_in_reach(repo->get(), before.reach).value_or(std::set<std::string, std::less<>>{});
  // An untracked file the tool deleted is in neither the index nor status, so only the note still
  // knows of it.
  for (const auto& [path, noted] : before.files) paths.insert(path);
  const auto copies = environment::copies_head_lacks(repo->get());
  git_tree* head = nullptr;
  if (before.head_tree && git_tree_lookup(&head, repo->get(), &*before.head_tree) != 0) git_error_clear();
  environment::GitPtr<git_tree> head_tree(head);
  std::size_t budget = kAllKept;
  for (const auto& path : paths) {
    if (copies.contains(path)) continue;
    const auto noted = before.files.find(path);
    // A path without a note counts as absent before the run.
    const NotedFile was = noted == before.files.end() ? NotedFile{} : noted->second;
    const NotedFile now = note_file(before.worktree / path, budget);
    // Every field counts, so a change from 0644 to 0600 with the same bytes is undone. A kept file
    // that was merely touched is equal, as its time is not noted.
    if (now == was) continue;
    Result<void> undone;
    if (kept_as_it_was(was.kind)) {
      undone = put_back(before.worktree, path, was);
      if (undone) ++kept.put_back;
    } else if (was.kind == NotedFile::Kind::absent && now.kind != NotedFile::Kind::other) {
      // A file the commit held was gone: the session's deletion stands.
      // Any other is new, and the agent's to use.
      if (environment::tree_holds(head_tree.get(), path)) {
        undone = take_away(before.worktree, path);
        if (undone) ++kept.put_back;
      } else {
        undone = environment::record_copied_file(before.worktree, path);
        if (undone) ++kept.listed;
      }
    } else {
      // For example, a 20 MiB file the tool rewrote is seen to differ by its time or size, but its
      // old bytes are not there to restore.
      undone = fail(AppError::invalid_operation(was.kind == NotedFile::Kind::absent
                                                    ? "what stands there now is no file"
                                                    : "what stood there before was not kept"));
    }
    if (!undone) {
      ++kept.left;
      log()->warn("The change to {} in the worktree {} is not undone: {}", path, before.worktree.string(),
                  undone.error().display());
    }
  }
  return kept;
}

}  // namespace

// Members are initialised in the order they are declared, so before_ is built from a reach that
// running_ has not yet moved from.
ToolRunInReach::ToolRunInReach(const fs::path& worktree, ToolReach reach)
    : before_(note_files_in_reach(worktree, reach)), running_(worktree, std::move(reach)) {}

// Meant for after the tool has ended: each call compares the disk as it stands at that moment, so
// later writes are not covered.
ToolWritesKept ToolRunInReach::keep_writes_out() const {
  return before_ ? keep_tool_writes_out(*before_) : ToolWritesKept{};
}

}  // namespace quaverlin::session_registry
