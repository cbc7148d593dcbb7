/*
 * Carries what a user had staged beside a checkpoint over to the commit that replaced it. A lookup
 * first tries the staging stored under the target's own id, then that of the sources its message
 * names. A staging found through a source is replayed path by path: the diff from the old base to
 * the staged tree lists what was staged, and each such path is decided against the new base in an
 * in-memory index. That index becomes a new tree in the repository; no ref, user index or worktree
 * file is written here.
 */
#include "substrate/worktree/checkpoint_staging.hpp"

#include <string>
#include <vector>

#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "substrate/checkpoint/checkpoint_message.hpp"
#include "substrate/refs.hpp"

namespace quaverlin::substrate::worktree {

using environment::GitPtr;

namespace {

// Id and mode both count, so a file that only became executable is a change. Wrapped in optionals,
// two absent paths compare equal: a newly added file that neither base holds counts as left alone
// by the base.
struct PathEntry {
  git_oid id{};
  git_filemode_t mode = GIT_FILEMODE_UNREADABLE;
  bool operator==(const PathEntry& other) const { return git_oid_equal(&id, &other.id) && mode == other.mode; }
};

// What `tree` holds at `path` as an index would: none for a folder or nothing.
std::optional<PathEntry> entry_at(const git_tree* tree, const char* path) {
  git_tree_entry* raw = nullptr;
  if (git_tree_entry_bypath(&raw, tree, path) != 0) {
    // A path that is absent is an ordinary answer, so its error is not left behind as the
    // library's last one.
    git_error_clear();
    return std::nullopt;
  }
  GitPtr<git_tree_entry> entry(raw);
  if (git_tree_entry_type(raw) == GIT_OBJECT_TREE) return std::nullopt;
  return PathEntry{*git_tree_entry_id(raw), git_tree_entry_filemode(raw)};
}

GitPtr<git_tree> tree_of_commit(git_repository* repo, const git_oid& commit) {
  git_commit* raw = nullptr;
  if (git_commit_lookup(&raw, repo, &commit) != 0) return {};
  GitPtr<git_commit> owned(raw);
  git_tree* tree = nullptr;
  if (git_commit_tree(&tree, raw) != 0) return {};
  return GitPtr<git_tree>(tree);
}

}  // namespace

std::optional<KeptStaging> staging_moved_onto(git_repository* repo, std::string_view sid, const KeptStaging& kept,
                                              const CaptureOnBase& before, const CaptureOnBase& after) {
  auto logger = logging::logger("quaverlin_lib::substrate::worktree");
  auto failed = [&](int rc) -> std::optional<KeptStaging> {
    logger->warn("substrate restore of {}: the staging could not be moved onto the rewritten capture, nothing is "
                 "staged: {}",
                 sid, environment::git2_error_text(rc));
    return std::nullopt;
  };
  const auto base_before = tree_of_commit(repo, before.base);
  const auto files_before = tree_of_commit(repo, before.files);
  const auto base_after = tree_of_commit(repo, after.base);
  const auto files_after = tree_of_commit(repo, after.files);
  if (!base_before || !files_before || !base_after || !files_after) return failed(GIT_ENOTFOUND);
  git_tree* raw_staged = nullptr;
  if (int rc = git_tree_lookup(&raw_staged, repo, &kept.tree); rc != 0) return failed(rc);
  GitPtr<git_tree> staged(raw_staged);
  git_diff* raw_diff = nullptr;
  if (int rc = git_diff_tree_to_tree(&raw_diff, repo, base_before.get(), staged.get(), nullptr); rc != 0) {
    return failed(rc);
  }
  GitPtr<git_diff> diff(raw_diff);
  git_index* raw_index = nullptr;
  if (int rc = git_index_new(&raw_index); rc != 0) return failed(rc);
  GitPtr<git_index> index(raw_index);
  // Starting from the new base means a path the loop skips keeps the base's entry, which is what
  // unstaged means.
  if (int rc = git_index_read_tree(index.get(), base_after.get()); rc != 0) return failed(rc);
  std::vector<std::string> left_out;
  for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
    const char* path = git_diff_get_delta(diff.get(), i)->new_file.path;
    std::optional<PathEntry> take;
    // Say the old base holds version 1 and version 2 is staged. If the new base still holds 1, 2
    // stays staged. If it holds 3 and the old files held 2, the new files' version is taken; had
    // the old files held 5, the path is left out.
    if (entry_at(base_before.get(), path) == entry_at(base_after.get(), path)) {
      take = entry_at(staged.get(), path);
    } else if (entry_at(staged.get(), path) == entry_at(files_before.get(), path)) {
      take = entry_at(files_after.get(), path);
    } else {
      // Part of a file the base changed too: its staged half has no place
      // on the new base's version.
      left_out.emplace_back(path);
      continue;
    }
    if (!take) {
      // No entry to take means a staged deletion; a path the index does not hold is no error for
      // this call.
      if (int rc = git_index_remove_bypath(index.get(), path); rc != 0) return failed(rc);
      continue;
    }
    git_index_entry entry{};
    entry.path = path;
    entry.id = take->id;
    entry.mode = take->mode;
    if (int rc = git_index_add(index.get(), &entry); rc != 0) return failed(rc);
  }
  KeptStaging moved{{}, kept.intended};
  if (int rc = git_index_write_tree_to(&moved.tree, index.get(), repo); rc != 0) return failed(rc);
  // Reported only once the tree is written, since a failure before that already logs that nothing
  // is staged.
  for (const auto& path : left_out) {
    logger->warn("substrate restore of {}: {} was staged in part and changed by the base update; it comes back "
                 "unstaged",
                 sid, path);
  }
  return moved;
}

std::optional<KeptStaging> checkpoint_staging(git_repository* repo, std::string_view sid, const git_oid& target) {
  if (auto kept = kept_staging(repo, checkpoint_staging_ref_name(sid, environment::oid_hex(target)))) return kept;
  git_commit* raw = nullptr;
  if (git_commit_lookup(&raw, repo, &target) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  GitPtr<git_commit> commit(raw);
  const auto parsed = checkpoint::parse_checkpoint_message(environment::git_text(git_commit_message(raw)));
  for (const std::string& source_hex : parsed.rebased_from) {
    git_oid source{};
    // The length is checked first because git_oid_fromstrn accepts a shorter string and fills the
    // rest with zeros.
    if (source_hex.size() != GIT_OID_HEXSZ || git_oid_fromstrn(&source, source_hex.data(), source_hex.size()) != 0) continue;
    if (auto kept = kept_staging(repo, checkpoint_staging_ref_name(sid, source_hex))) {
      // Base and files are the same commit here, so a staged path that source and target hold
      // differently comes back unstaged. The first source with a staging decides: if moving it
      // fails, later ones are not tried.
      return staging_moved_onto(repo, sid, *kept, {source, source}, {target, target});
    }
  }
  return std::nullopt;
}

}  // namespace quaverlin::substrate::worktree
