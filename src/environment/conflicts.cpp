/*
 * Settles index conflicts one path at a time, either by taking one side's blob or by accepting
 * what the work tree holds. Every walk over conflicts goes through for_each_conflict, whose
 * entries are borrowed from the index, so lookups copy what they need into ChosenConflict before
 * the index handle goes. Taking a side finds the conflict, reads the blob, replaces the work-tree
 * entry and only then changes the index, so a failure on the way leaves the path conflicted. Index
 * changes reach the disk with the git_index_write that ends each staging helper.
 */
#include "environment/conflicts.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include <git2/sys/index.h>

#include "environment/repository.hpp"
#include "environment/worktree_entry.hpp"
#include "environment/worktree_paths.hpp"
#include "files/read_regular_file.hpp"
#include "text/conflict_markers.hpp"
#include "text/utf8.hpp"

namespace quaverlin::environment {
namespace {

enum class Side { ours, theirs };

// A missing stage gives an empty string. Listing and lookup both compare paths in this lossy UTF-8
// form, so a path returned by list_conflicted_files matches again when a caller hands it back.
std::string entry_path(const git_index_entry* entry) { return entry ? text::lossy_utf8(entry->path) : std::string(); }

// Mode and blob id held by value, so they stay valid after the index they were read from is
// released.
struct ConflictEntry {
  std::uint32_t mode = 0;
  git_oid id{};
};

// The conflict on `path` (by any of its stages): its three stages as they were.
struct ChosenConflict {
  // An empty optional means the stage does not exist: no ancestor when both sides added the file,
  // no ours or theirs when that side deleted it.
  std::optional<ConflictEntry> ancestor, ours, theirs;
};

std::optional<ConflictEntry> entry_of(const git_index_entry* entry) {
  if (!entry) return std::nullopt;
  return ConflictEntry{entry->mode, entry->id};
}

// Three outcomes: an error when the index can't be opened or walked, an empty optional when
// nothing conflicts on the path, and otherwise a copy of the first matching conflict's stages.
Result<std::optional<ChosenConflict>> find_conflict(git_repository* repo, const std::string& path) {
  auto index = open_index(repo);
  if (!index) return fail(index.error());
  std::optional<ChosenConflict> found;
  auto find_path = [&](const IndexConflict& conflict) {
    const git_index_entry* stages[] = {conflict.ancestor, conflict.ours, conflict.theirs};
    // Stages can be null, so each is tested before its path is compared. Returning true moves the
    // walk on to the next conflict; the false below ends it at the first match.
    if (std::ranges::none_of(stages, [&](const git_index_entry* e) { return e && entry_path(e) == path; })) return true;
    found = ChosenConflict{entry_of(conflict.ancestor), entry_of(conflict.ours), entry_of(conflict.theirs)};
    return false;
  };
  if (auto walked = for_each_conflict(index->get(), "Failed to read conflict", find_path); !walked) {
    return fail(walked.error());
  }
  return found;
}

// Takes `path` out of the index, its conflict kept as resolve-undo data as
// the library does when it removes a conflicted path.
Result<void> unstage_path(git_repository* repo, const std::string& path) {
  auto index = open_index(repo);
  if (!index) return fail(index.error());
  if (int rc = git_index_remove_bypath(index->get(), path.c_str()); rc < 0) {
    return fail(git_step_error("Failed to remove resolved file", rc));
  }
  // The removal exists only in memory until this write, so a failure before it leaves the index
  // file as it was.
  if (int rc = git_index_write(index->get()); rc < 0) return fail(git_step_error("Failed to write index", rc));
  return {};
}

// Hashes the work-tree file as it stands now and adds it at stage 0. git_index_add_bypath also
// clears the path's conflict stages and moves them to the resolve-undo data, which stage_side has
// to do by hand.
Result<void> stage_path(git_repository* repo, const std::string& path) {
  auto index = open_index(repo);
  if (!index) return fail(index.error());
  if (int rc = git_index_add_bypath(index->get(), path.c_str()); rc < 0) {
    return fail(git_step_error("Failed to stage resolved file", rc));
  }
  if (int rc = git_index_write(index->get()); rc < 0) return fail(git_step_error("Failed to write index", rc));
  return {};
}

// The index keeps 32-bit seconds and nanoseconds, hence the casts; nanoseconds stay below
// 1,000,000,000 and fit.
void set_time(git_index_time& out, const struct timespec& in) {
  out.seconds = static_cast<std::int32_t>(in.tv_sec);
  out.nanoseconds = static_cast<std::uint32_t>(in.tv_nsec);
}

// Stages exactly the chosen side (its blob and mode, with the stat data of
// the entry just written) and keeps the conflict as resolve-undo data, as
// staging the work-tree file would, without reading the path again.
Result<void> stage_side(git_repository* repo, const std::string& path, const ChosenConflict& conflict,
                        const ConflictEntry& chosen, const struct stat& written) {
  auto index = open_index(repo);
  if (!index) return fail(index.error());
  // A stage that does not exist is recorded as mode 0 with a null id. The id lambda returns a
  // pointer into its argument, so it must take the optional by reference: a copy would be gone
  // before the library reads the id.
  auto mode = [](const std::optional<ConflictEntry>& e) { return e ? e->mode : 0u; };
  auto id = [](const std::optional<ConflictEntry>& e) { return e ? &e->id : nullptr; };
  if (int rc = git_index_reuc_add(index->get(), path.c_str(), mode(conflict.ancestor), id(conflict.ancestor),
                                  mode(conflict.ours), id(conflict.ours), mode(conflict.theirs), id(conflict.theirs));
      rc < 0) {
    return fail(git_step_error("Failed to stage resolved file", rc));
  }
  // git_index_add replaces only an entry of the same path and stage, and the one added below is
  // stage 0. Without this removal, stages 1 to 3 would remain and the path would still count as
  // conflicted.
  if (int rc = git_index_conflict_remove(index->get(), path.c_str()); rc < 0) {
    return fail(git_step_error("Failed to stage resolved file", rc));
  }
  // Zeroed flags make this a stage 0 entry, that is, a settled one.
  git_index_entry entry{};
  // With the stat data of the entry just written, later status checks can see that the file is
  // unchanged without hashing it again.
  set_time(entry.ctime, written.st_ctim);
  set_time(entry.mtime, written.st_mtim);
  entry.dev = static_cast<std::uint32_t>(written.st_dev);
  entry.ino = static_cast<std::uint32_t>(written.st_ino);
  entry.uid = written.st_uid;
  entry.gid = written.st_gid;
  // The index field has 32 bits, so a larger size is stored modulo 2^32: 4294967297 bytes become
  // 1.
  entry.file_size = static_cast<std::uint32_t>(written.st_size);
  // The mode comes from the conflict stage, not from st_mode, which can carry permission bits git
  // has no file mode for, such as 0100664.
  entry.mode = chosen.mode;
  entry.id = chosen.id;
  // Borrowed only for the call: git_index_add inserts a full copy of the entry, path included.
  entry.path = path.c_str();
  if (int rc = git_index_add(index->get(), &entry); rc < 0) {
    return fail(git_step_error("Failed to stage resolved file", rc));
  }
  if (int rc = git_index_write(index->get()); rc < 0) return fail(git_step_error("Failed to write index", rc));
  return {};
}

// Anything else, such as a submodule's commit entry, is refused here, before resolve_with has
// touched the work tree.
Result<WorktreeEntryKind> entry_kind(std::uint32_t mode) {
  switch (mode) {
    case GIT_FILEMODE_BLOB: return WorktreeEntryKind::file;
    case GIT_FILEMODE_BLOB_EXECUTABLE: return WorktreeEntryKind::executable;
    case GIT_FILEMODE_LINK: return WorktreeEntryKind::symlink;
    default: return fail(AppError::git("Only files and symbolic links can be resolved by side"));
  }
}

// All that can fail without changing anything (lookup, mode check, blob read) comes before the
// work-tree write, and the index comes last.
Result<void> resolve_with(git_repository* repo, const std::string& path, Side side) {
  const char* name = side == Side::ours ? "ours" : "theirs";
  const char* workdir = git_repository_workdir(repo);
  if (!workdir) return fail(AppError::git("No working directory"));
  auto conflict = find_conflict(repo, path);
  if (!conflict) return fail(conflict.error());
  // Reached when the path has no conflict at all. A conflict that merely lacks the chosen side
  // passes this check and is handled as a deletion below.
  if (!*conflict) return fail(AppError::git(fmt::format("No '{}' version found for conflict", name)));
  const auto& side_entry = side == Side::ours ? (*conflict)->ours : (*conflict)->theirs;
  // The chosen side deleted the file: it goes from the work tree and the index.
  if (!side_entry) {
    // The file goes first: if it can't be removed, the index still shows the conflict and the call
    // can be repeated.
    if (auto removed = remove_repository_entry(repo, path); !removed) return fail(removed.error());
    return unstage_path(repo, path);
  }
  const ConflictEntry& chosen = *side_entry;
  auto kind = entry_kind(chosen.mode);
  if (!kind) return fail(kind.error());
  auto content = read_blob(repo, chosen.id);
  if (!content) return fail(AppError::git(fmt::format("Failed to read {} version", name)));
  // On success this yields the stat data of the new entry, which stage_side records instead of
  // looking at the path again.
  auto written = replace_worktree_entry(workdir, path, *content, *kind);
  if (!written) {
    return fail(AppError::git(fmt::format("Failed to write {} version: {}", name, written.error().text())));
  }
  return stage_side(repo, path, **conflict, chosen, *written);
}

// The texts of the first conflict on `path` (by any of its stages): what
// the merge started from, so marker-like lines they already held are not
// taken for an unsettled merge. Empty when `path` is not conflicted.
Result<std::vector<std::optional<std::string>>> conflict_sides(git_repository* repo, const std::string& path) {
  auto index = open_index(repo);
  if (!index) return fail(index.error());
  std::vector<std::optional<std::string>> sides;
  auto find = [&](const IndexConflict& conflict) {
    const git_index_entry* stages[] = {conflict.ancestor, conflict.ours, conflict.theirs};
    if (std::ranges::none_of(stages, [&](const git_index_entry* e) { return e && entry_path(e) == path; })) return true;
    // A match yields exactly three items, ordered ancestor, ours, theirs, with nullopt for a stage
    // that does not exist.
    for (const git_index_entry* stage : stages) sides.push_back(stage ? read_blob(repo, stage->id) : std::nullopt);
    return false;
  };
  if (auto walked = for_each_conflict(index->get(), "Failed to read conflict", find); !walked) return fail(walked.error());
  return sides;
}

}  // namespace

// The entries given to `visit` belong to the index, so a callback copies what it wants to keep and
// must not change the index during the walk.
Result<void> for_each_conflict(git_index* index, std::string_view read_failure,
                               const std::function<bool(const IndexConflict&)>& visit) {
  git_index_conflict_iterator* raw = nullptr;
  if (int rc = git_index_conflict_iterator_new(&raw, index); rc < 0) {
    return fail(git_step_error("Failed to get conflicts", rc));
  }
  // Frees the iterator on every way out of the loop, including an early stop by `visit`.
  GitPtr<git_index_conflict_iterator> it(raw);
  for (;;) {
    IndexConflict conflict;
    int rc = git_index_conflict_next(&conflict.ancestor, &conflict.ours, &conflict.theirs, it.get());
    // The normal end, reached at once when the index has no conflicts.
    if (rc == GIT_ITEROVER) return {};
    if (rc < 0) return fail(git_step_error(read_failure, rc));
    // Stopping early is a success too; callers learn whether they found something from the
    // variables their callback captured.
    if (!visit(conflict)) return {};
  }
}

Result<std::vector<std::string>> list_conflicted_files(git_repository* repo) {
  auto index = open_index(repo);
  if (!index) return fail(index.error());
  std::vector<std::string> paths;
  auto add_path = [&](const IndexConflict& conflict) {
    // Our path is preferred, theirs used when we deleted the file. With only an ancestor left,
    // both sides deleted it and the conflict is passed over.
    const git_index_entry* side = conflict.ours ? conflict.ours : conflict.theirs;
    if (!side) return true;
    std::string path = entry_path(side);
    // A linear search rather than a set, since the result has to keep the index order.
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
  auto entry = resolve_repository_entry(repo, path);
  if (!entry) return fail(entry.error());
  // Only a conflict is settled here: a path the list showed may have been
  // settled since (in a terminal), and staging it now would take whatever
  // edits it holds as part of the merge.
  auto conflict = find_conflict(repo, path);
  if (!conflict) return fail(conflict.error());
  if (!*conflict) return fail(AppError::git(fmt::format("'{}' is not conflicted", path)));
  // A file the user deleted is resolved as deleted.
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is missing counts as present
  // and is not taken for a deletion.
  if (std::filesystem::symlink_status(*entry, ec).type() == std::filesystem::file_type::not_found) {
    return unstage_path(repo, path);
  }
  auto file = resolve_repository_path(repo, path);
  if (!file) return fail(file.error());
  // The sides must be read before stage_path, which takes the conflict stages out of the index.
  auto sides = conflict_sides(repo, path);
  if (!sides) return fail(sides.error());
  // This test follows links, and an error makes it false; whatever is not a regular file goes on
  // to staging without the marker check.
  if (std::filesystem::is_regular_file(*file, ec)) {
    auto text = files::read_regular_file(*file, path);
    if (!text) return fail(AppError::git(text.error().text()));
    if (text::holds_new_conflict_markers(*text, *sides)) {
      return fail(AppError::git(fmt::format(
          "{} still holds conflict markers: settle them in the file, or take one side, then mark it resolved", path)));
    }
  }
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
