#include "substrate/merge/checkpoint_merge.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <map>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "environment/git_operation.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/file_bytes.hpp"
#include "substrate/gitattributes.hpp"
#include "substrate/guard_hook.hpp"
#include "substrate/merge/session_merge.hpp"
#include "substrate/refs.hpp"
#include "substrate/session_lock.hpp"
#include "substrate/stage_worktree.hpp"
#include "substrate/worktree/checkout.hpp"
#include "substrate/worktree/materialize.hpp"
#include "substrate/worktree/staging.hpp"
#include "substrate/workspace/workspace_status.hpp"
#include "substrate/zorv/payload_commit.hpp"
#include "substrate/zorv/payload_tree.hpp"
#include "substrate/zorv/state_dir.hpp"
#include "text/conflict_markers.hpp"
#include "time/clock.hpp"

namespace quaverlin::substrate::merge {

namespace fs = std::filesystem;
using environment::GitPtr;
using environment::git2_error_text;
using environment::oid_hex;

namespace {

constexpr std::string_view kLogTarget = "quaverlin_lib::substrate::merge";

AppError step_error(std::string_view text) { return AppError::internal(fmt::format("substrate merge: {}", text)); }

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

std::optional<git_oid> parse_oid(std::string_view hex) {
  git_oid id{};
  if (hex.size() != GIT_OID_HEXSZ || git_oid_fromstrn(&id, hex.data(), hex.size()) != 0) return std::nullopt;
  return id;
}

Result<GitPtr<git_tree>> tree_of(git_repository* repo, std::string_view hex, std::string_view label) {
  auto id = parse_oid(hex);
  git_commit* commit = nullptr;
  int rc = id ? git_commit_lookup(&commit, repo, &*id) : GIT_ENOTFOUND;
  GitPtr<git_commit> owned(commit);
  git_tree* tree = nullptr;
  if (rc == 0) rc = git_commit_tree(&tree, commit);
  if (rc != 0) return fail(step_error(fmt::format("{}: {}", label, git2_error_text(rc))));
  return GitPtr<git_tree>(tree);
}

// The bytes of the file at `path`, or nothing where the tree holds no file
// there; a nested repository's entry is none (its commit is not in this
// project's object store).
Result<std::optional<std::string>> blob_at(git_repository* repo, const git_tree* tree, const std::string& path) {
  if (holds_gitlink({tree}, path)) return std::optional<std::string>{};
  auto blob = zorv::read_blob_at_path(repo, tree, path);
  if (!blob) return fail(step_error(fmt::format("tree.get_path({}): {}", path, blob.error().display())));
  return *blob;
}

// The mode of `path` in `tree`, or nothing where the tree has no entry there.
std::optional<std::uint32_t> mode_at(const git_tree* tree, const std::string& path) {
  git_tree_entry* entry = nullptr;
  if (git_tree_entry_bypath(&entry, tree, path.c_str()) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  GitPtr<git_tree_entry> owned(entry);
  return static_cast<std::uint32_t>(git_tree_entry_filemode(entry));
}

// The git mode of what the workspace holds at a path (looked at, not
// followed), or nothing where it holds no file.
std::optional<std::uint32_t> live_file_mode(const fs::file_status& status) {
  if (fs::is_symlink(status)) return GIT_FILEMODE_LINK;
  if (!fs::is_regular_file(status)) return std::nullopt;
  return (status.permissions() & fs::perms::owner_exec) != fs::perms::none ? GIT_FILEMODE_BLOB_EXECUTABLE
                                                                            : GIT_FILEMODE_BLOB;
}

// Writes a merged entry with the mode the merged checkpoint gave it: a link
// as a link (its bytes are the target), an executable with its bits.
std::error_code write_merged_entry(const fs::path& target, const MergedFile& file) {
  if (file.mode == GIT_FILEMODE_LINK) {
    if (::symlink(file.merged->c_str(), target.c_str()) != 0) return {errno, std::generic_category()};
    return {};
  }
  if (auto werr = write_file_bytes(target, *file.merged)) return werr;
  if (file.mode != GIT_FILEMODE_BLOB && file.mode != GIT_FILEMODE_BLOB_EXECUTABLE) return {};
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // The executable bits follow the read bits, as git sets them.
  const mode_t read_bits = st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH);
  mode_t mode = st.st_mode & 07777 & ~(S_IXUSR | S_IXGRP | S_IXOTH);
  if (file.mode == GIT_FILEMODE_BLOB_EXECUTABLE) mode |= read_bits >> 2;
  if (::chmod(target.c_str(), mode) != 0) return {errno, std::generic_category()};
  return {};
}

// The commit the HEAD of the repository at `folder` stands on, or nothing
// where no repository with a commit is there.
std::optional<git_oid> nested_repository_head(const fs::path& folder) {
  auto nested = environment::open_repository(folder);
  if (!nested) return std::nullopt;
  git_oid head{};
  if (git_reference_name_to_id(&head, nested->get(), "HEAD") != 0) {
    git_error_clear();
    return std::nullopt;
  }
  return head;
}

// A nested repository's entry is merged whole, by the commit it names. The
// merged checkpoint's comes across when the workspace's repository stands on
// that commit already (or, where the checkpoint holds none, when nothing is
// there); any other difference is the user's to settle: the merge has no
// files of the other repository to write, and a repository the workspace
// holds is never taken away. Nothing when there is nothing to do.
std::optional<MergedFile> merge_nested_repository(const fs::path& live, const std::string& path,
                                                  const git_tree* source) {
  std::optional<git_oid> theirs;
  bool source_holds = false;
  if (git_tree_entry* raw = nullptr; git_tree_entry_bypath(&raw, source, path.c_str()) == 0) {
    GitPtr<git_tree_entry> entry(raw);
    source_holds = true;
    if (git_tree_entry_filemode(entry.get()) == GIT_FILEMODE_COMMIT) theirs = *git_tree_entry_id(entry.get());
  } else {
    git_error_clear();
  }
  const auto ours = nested_repository_head(live);
  std::error_code ec;
  const bool live_holds = fs::exists(fs::symlink_status(live, ec));
  if (theirs && ours && git_oid_equal(&*theirs, &*ours)) return std::nullopt;
  if (!source_holds && !live_holds) return std::nullopt;
  std::string description;
  if (theirs && ours) {
    description = fmt::format("the merged checkpoint records this nested repository at commit {}, the workspace's stands "
                              "at commit {}; left as it is",
                              oid_hex(*theirs), oid_hex(*ours));
  } else if (theirs) {
    description = fmt::format("the merged checkpoint records a nested repository here at commit {}, which the "
                              "workspace does not hold; left as it is",
                              oid_hex(*theirs));
  } else if (ours) {
    description = fmt::format("the merged checkpoint no longer records the nested repository here (the workspace's "
                              "stands at commit {}); left as it is",
                              oid_hex(*ours));
  } else {
    description = "the merged checkpoint replaced a nested repository here; left as it is";
  }
  return MergedFile{path, std::move(description), std::nullopt, false, 0, {}};
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// What the policy does with the worktree's .zorv folder once the merge is in.
void apply_dot_zorv_policy(const fs::path& worktree, DotZorvPolicy policy) {
  if (policy == DotZorvPolicy::ours) return;
  std::error_code ec;
  fs::remove_all(worktree / ".zorv", ec);
  if (ec) logging::logger(kLogTarget)->warn("substrate merge: clear .zorv/: {}", ec.message());
}

// The merged checkpoint becomes the merge's second parent when it holds the
// session's published tip and the line does not (commits imported from a
// teammate's push, or a publish made from another line): the next publish is
// then a fast-forward of the branch others have, never a rewrite of it. Any
// other merge keeps the line linear, with the source named by its trailer.
std::optional<GitPtr<git_commit>> published_source_parent(git_repository* repo, std::string_view sid,
                                                          const git_oid& tip, std::string_view source) {
  const auto published = peel_ref_name(repo, published_ref_name(sid));
  const auto source_id = parse_oid(source);
  if (!published || !source_id) return std::nullopt;
  const auto holds = [&](const git_oid& commit) {
    return git_oid_equal(&commit, &*published) || git_graph_descendant_of(repo, &commit, &*published) == 1;
  };
  if (holds(tip) || !holds(*source_id)) return std::nullopt;
  git_commit* raw = nullptr;
  if (git_commit_lookup(&raw, repo, &*source_id) != 0) return std::nullopt;
  return GitPtr<git_commit>(raw);
}

// The paths of the merge result, changed from the tip, that hold conflict
// markers neither the tip's nor the source's version of the path held.
Result<std::vector<std::string>> unsettled_paths(git_repository* repo, git_tree* tip_tree, git_tree* result_tree,
                                                 std::string_view source) {
  auto source_tree = tree_of(repo, source, "load source tree");
  if (!source_tree) return fail(source_tree.error());
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  options.ignore_submodules = GIT_SUBMODULE_IGNORE_ALL;
  git_diff* raw = nullptr;
  if (int rc = git_diff_tree_to_tree(&raw, repo, tip_tree, result_tree, &options); rc != 0) {
    return fail(step_error(fmt::format("diff merge result: {}", git2_error_text(rc))));
  }
  GitPtr<git_diff> diff(raw);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    if (delta->status == GIT_DELTA_DELETED || delta->new_file.path == nullptr) continue;
    const std::string path = delta->new_file.path;
    auto merged = blob_at(repo, result_tree, path);
    if (!merged) return fail(merged.error());
    if (!*merged || !text::holds_conflict_markers(**merged)) continue;
    std::array<std::optional<std::string>, 2> sides;
    for (auto [slot, tree] : {std::pair{0, tip_tree}, std::pair{1, source_tree->get()}}) {
      auto side = blob_at(repo, tree, path);
      if (!side) return fail(side.error());
      sides[slot] = std::move(*side);
    }
    if (text::holds_new_conflict_markers(**merged, sides)) out.push_back(path);
  }
  return out;
}

// Files moved, from their old path to their new one.
using Moves = std::map<std::string, std::string>;

// Pairs the files `diff` removed with those it added as git pairs them (its
// own similarity, white space counted), as the workspace's listing does.
int find_moves(git_diff* diff) {
  git_diff_find_options find = GIT_DIFF_FIND_OPTIONS_INIT;
  find.flags = GIT_DIFF_FIND_RENAMES | GIT_DIFF_FIND_DONT_IGNORE_WHITESPACE;
  return git_diff_find_similar(diff, &find);
}

// Which of the files the merged checkpoint moved (`moved`, by old path) the
// workspace moved too, since the base (in its line's checkpoints or not
// saved yet), and where: its files, untracked ones included, paired with the
// base's. Looked for only when the workspace no longer holds one of them.
Result<Moves> workspace_moves(const fs::path& worktree, std::string_view base, const Moves& moved) {
  Moves out;
  const bool one_gone = std::any_of(moved.begin(), moved.end(), [&](const auto& move) {
    auto live = worktree::safe_worktree_path(worktree, move.first);
    std::error_code ec;
    return live && !fs::exists(fs::symlink_status(*live, ec));
  });
  if (!one_gone) return out;
  auto wt = environment::open_work_tree_at(worktree);
  if (!wt) return fail(step_error(fmt::format("open worktree {}: {}", worktree.string(), wt.error().text())));
  auto base_tree = tree_of(wt->get(), base, "load LCA tree");
  if (!base_tree) return fail(base_tree.error());
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  options.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS;
  options.ignore_submodules = GIT_SUBMODULE_IGNORE_ALL;
  git_diff* raw = nullptr;
  if (int rc = git_diff_tree_to_workdir(&raw, wt->get(), base_tree->get(), &options); rc != 0) {
    return fail(step_error(fmt::format("diff the workspace: {}", git2_error_text(rc))));
  }
  GitPtr<git_diff> diff(raw);
  if (int rc = workspace::find_worktree_moves(diff.get()); rc != 0) {
    return fail(step_error(fmt::format("find the workspace's moves: {}", git2_error_text(rc))));
  }
  for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    if (delta->status != GIT_DELTA_RENAMED || !moved.contains(delta->old_file.path)) continue;
    const std::string to = delta->new_file.path;
    if (to != ".zorv" && !to.starts_with(".zorv/")) out.emplace(delta->old_file.path, to);
  }
  return out;
}

}  // namespace

std::string MergeBaseError::message() const {
  switch (kind) {
    case Kind::same_checkpoint: return "Cannot merge a checkpoint with itself.";
    case Kind::not_reachable: return fmt::format("Checkpoint {} is not reachable from this session's line refs.", checkpoint);
    case Kind::no_common_ancestor: return "Cannot merge - the source and destination share no common ancestor.";
    case Kind::source_descends_from_target:
      return "The source descends from the destination - use Restore to fast-forward instead of merge.";
    case Kind::target_contains_source:
      return "Nothing to merge - the destination already contains every change in the source.";
  }
  return {};
}

bool is_session_checkpoint(git_repository* repo, std::string_view sid, std::string_view commit_hex) {
  auto commit = parse_oid(commit_hex);
  if (!commit) return false;
  git_revwalk* walk_raw = nullptr;
  if (git_revwalk_new(&walk_raw, repo) != 0) return false;
  GitPtr<git_revwalk> walk(walk_raw);
  for (const std::string& glob : {lines_glob(sid), wip_glob(sid)}) {
    git_reference_iterator* raw = nullptr;
    if (git_reference_iterator_glob_new(&raw, repo, glob.c_str()) != 0) return false;
    GitPtr<git_reference_iterator> it(raw);
    const char* name = nullptr;
    while (git_reference_next_name(&name, it.get()) == 0) {
      if (!is_wip_update_line_ref(name)) (void)git_revwalk_push_ref(walk.get(), name);
    }
  }
  git_oid id{};
  while (git_revwalk_next(&id, walk.get()) == 0) {
    if (git_oid_equal(&id, &*commit)) return true;
  }
  return false;
}

std::expected<std::string, MergeBaseError> find_merge_base_checkpoint(const fs::path& bare, std::string_view sid,
                                                                      std::string_view target, std::string_view source) {
  using K = MergeBaseError::Kind;
  if (target == source) return std::unexpected(MergeBaseError{K::same_checkpoint, {}});
  auto repo = environment::open_repository(bare);
  if (!repo) return std::unexpected(MergeBaseError{K::not_reachable, std::string(source)});
  if (!is_session_checkpoint(repo->get(), sid, source)) {
    return std::unexpected(MergeBaseError{K::not_reachable, std::string(source)});
  }
  if (!is_session_checkpoint(repo->get(), sid, target)) {
    return std::unexpected(MergeBaseError{K::not_reachable, std::string(target)});
  }
  git_oid base{};
  const git_oid t = *parse_oid(target);
  const git_oid s = *parse_oid(source);
  if (git_merge_base(&base, repo->get(), &t, &s) != 0) return std::unexpected(MergeBaseError{K::no_common_ancestor, {}});
  if (git_oid_equal(&base, &t)) return std::unexpected(MergeBaseError{K::source_descends_from_target, {}});
  if (git_oid_equal(&base, &s)) return std::unexpected(MergeBaseError{K::target_contains_source, {}});
  return oid_hex(base);
}

Result<PreparedSubstrateMerge> prepare_substrate_merge(const fs::path& bare, const fs::path& worktree,
                                                       std::string_view base, std::string_view source) {
  auto repo = environment::open_repository(bare);
  if (!repo) return fail(step_error(fmt::format("open bare repo {}: {}", bare.string(), repo.error().text())));
  auto base_tree = tree_of(repo->get(), base, "load LCA tree");
  if (!base_tree) return fail(base_tree.error());
  auto source_tree = tree_of(repo->get(), source, "load source tree");
  if (!source_tree) return fail(source_tree.error());
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  options.ignore_submodules = GIT_SUBMODULE_IGNORE_ALL;
  git_diff* raw = nullptr;
  if (int rc = git_diff_tree_to_tree(&raw, repo->get(), base_tree->get(), source_tree->get(), &options); rc != 0) {
    return fail(step_error(fmt::format("diff trees: {}", git2_error_text(rc))));
  }
  GitPtr<git_diff> diff(raw);
  if (int rc = find_moves(diff.get()); rc != 0) {
    return fail(step_error(fmt::format("find moves: {}", git2_error_text(rc))));
  }
  std::set<std::string> paths;
  Moves source_moves;
  for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    if (delta->old_file.path) paths.insert(delta->old_file.path);
    if (delta->new_file.path) paths.insert(delta->new_file.path);
    if (delta->status == GIT_DELTA_RENAMED) source_moves.emplace(delta->old_file.path, delta->new_file.path);
  }
  auto live_moves = workspace_moves(worktree, base, source_moves);
  if (!live_moves) return fail(live_moves.error());

  // What the workspace holds at `path` merged with the merged checkpoint's
  // file at `source_path` over the base's at `base_path` (a moved file is
  // read where each side holds it); nothing when there is nothing to do.
  auto merge_at = [&](const std::string& path, const std::string& base_path,
                      const std::string& source_path) -> Result<std::optional<MergedFile>> {
    if (holds_gitlink({base_tree->get(), source_tree->get()}, path)) {
      auto live = worktree::safe_worktree_path(worktree, path);
      if (!live) return fail(step_error(fmt::format("read live workspace file {}: {}", path, live.error())));
      return merge_nested_repository(*live, path, source_tree->get());
    }
    auto base_bytes = blob_at(repo->get(), base_tree->get(), base_path);
    if (!base_bytes) return fail(base_bytes.error());
    auto theirs = blob_at(repo->get(), source_tree->get(), source_path);
    if (!theirs) return fail(theirs.error());
    // Names from git trees are screened before anything is read or written.
    auto live = worktree::safe_worktree_path(worktree, path);
    if (!live) return fail(step_error(fmt::format("read live workspace file {}: {}", path, live.error())));
    std::optional<std::string> ours;
    const auto theirs_mode = mode_at(source_tree->get(), source_path);
    const auto base_mode = mode_at(base_tree->get(), base_path);
    const bool tracked_link = theirs_mode == GIT_FILEMODE_LINK || base_mode == GIT_FILEMODE_LINK;
    // What the workspace holds there is looked at, not followed: a link is
    // its target's text, as git records it, and only where the checkpoints
    // hold a link there; any other link (anywhere, a key file of the
    // user's for instance) or a pipe is no text to merge. It stays as it
    // is, and the path is the user's to decide.
    std::error_code kind_ec;
    const auto kind = fs::symlink_status(*live, kind_ec);
    const bool odd = fs::exists(kind) && !fs::is_regular_file(kind) && !fs::is_directory(kind);
    if (odd && !(fs::is_symlink(kind) && tracked_link)) {
      const std::string what = fs::is_symlink(kind) ? "a link" : "no regular file";
      return MergedFile{path, "the workspace holds " + what + " here; left as it is", std::nullopt, false, 0, {}};
    }
    // A file beyond what a checkpoint may hold is not merged in memory.
    if (std::error_code size_ec; fs::is_regular_file(kind) && fs::file_size(*live, size_ec) > kProviderBlobLimit) {
      return fail(step_error(fmt::format("read live workspace file {}: larger than the 100 MiB checkpoint limit",
                                         live->string())));
    }
    if (fs::is_symlink(kind)) {
      std::error_code link_ec;
      const auto target = fs::read_symlink(*live, link_ec);
      if (link_ec) return fail(step_error(fmt::format("read live workspace link {}: {}", live->string(), link_ec.message())));
      ours = target.string();
    } else if (auto bytes = read_file_bytes(*live)) {
      ours = std::move(*bytes);
    } else if (bytes.error() != std::errc::no_such_file_or_directory && bytes.error() != std::errc::is_a_directory &&
               bytes.error() != std::errc::not_a_directory) {
      // (A file where the path's folder would be holds nothing at the path.)
      return fail(step_error(fmt::format("read live workspace file {}: {}", live->string(), bytes.error().message())));
    }
    auto result = merge_file_three_way(path, *base_bytes, ours, *theirs);
    // A link's bytes are its target: it is merged as a whole, never as text.
    if (tracked_link && result.merged && result.merged != theirs && result.merged != ours) {
      result.clean = false;
      result.merged.reset();
      result.description = "a link changed on both sides; left as it is";
    }
    MergedFile merged{path, result.description, std::move(result.merged), result.clean, result.structural_case, {}};
    if (tracked_link) {
      // A link's kind goes with its target: only a whole side taken brings it.
      if (theirs_mode && theirs_mode != base_mode && merged.merged == theirs) merged.mode = theirs_mode;
    } else if (merged.merged) {
      // An executable bit set or cleared by the merged checkpoint comes along
      // with whatever content the merge made.
      const auto live_mode = live_file_mode(kind);
      if (const auto mode = merged_file_mode(base_mode, live_mode, theirs_mode); mode != live_mode) merged.mode = mode;
    }
    // A link stays a link: written as one, never as a file holding its target.
    if ((theirs_mode == GIT_FILEMODE_LINK && merged.merged == theirs) ||
        (fs::is_symlink(kind) && merged.merged && merged.merged == ours)) {
      merged.mode = GIT_FILEMODE_LINK;
    }
    return std::optional<MergedFile>(std::move(merged));
  };

  PreparedSubstrateMerge prepared;
  // A file both sides moved to one place merges there over the base's at
  // its old place. Moved to two (git's rename/rename), neither move is
  // taken: both places are the user's to settle, each with the merge of
  // both sides' edits, so that the one kept holds both.
  std::map<std::string, std::string> base_path_of;
  std::set<std::string> settled;
  for (const auto& [from, source_to] : source_moves) {
    const auto live_move = live_moves->find(from);
    if (live_move == live_moves->end()) continue;
    const std::string& live_to = live_move->second;
    if (live_to == source_to) {
      base_path_of.emplace(source_to, from);
      continue;
    }
    auto merged = merge_at(live_to, from, source_to);
    if (!merged) return fail(merged.error());
    if (!*merged) continue;
    MergedFile at_live = std::move(**merged);
    at_live.clean = false;
    at_live.description = fmt::format(
        "{} was moved to {} in the workspace and to {} in the merged checkpoint; keep one", from, live_to, source_to);
    MergedFile at_source = at_live;
    at_source.path = source_to;
    if (at_source.merged) {
      // Written new there: with the mode the merge gave it.
      if (!at_source.mode) {
        auto live = worktree::safe_worktree_path(worktree, live_to);
        std::error_code ec;
        if (live) at_source.mode = live_file_mode(fs::symlink_status(*live, ec));
      }
    } else {
      // Nothing merged (a link, a binary file): each place shows its side's.
      auto theirs = blob_at(repo->get(), source_tree->get(), source_to);
      if (!theirs) return fail(theirs.error());
      at_source.merged = std::move(*theirs);
      at_source.mode = mode_at(source_tree->get(), source_to);
    }
    for (auto* file : {&at_live, &at_source}) {
      settled.insert(file->path);
      prepared.conflict_paths.push_back(file->path);
      prepared.files.push_back(std::move(*file));
    }
  }
  for (const auto& path : paths) {
    if (path == ".zorv" || path.starts_with(".zorv/") || settled.contains(path)) continue;
    const auto moved = base_path_of.find(path);
    auto merged = merge_at(path, moved == base_path_of.end() ? path : moved->second, path);
    if (!merged) return fail(merged.error());
    if (!*merged) continue;
    if (!(*merged)->clean) prepared.conflict_paths.push_back(path);
    prepared.files.push_back(std::move(**merged));
  }
  std::stable_sort(prepared.files.begin(), prepared.files.end(),
                   [](const MergedFile& a, const MergedFile& b) { return a.path < b.path; });
  std::sort(prepared.conflict_paths.begin(), prepared.conflict_paths.end());
  prepared.lca_checkpoint_id = std::string(base);
  return prepared;
}

Result<void> apply_merge_to_worktree(const fs::path& worktree, const PreparedSubstrateMerge& merge) {
  // Every path is checked before anything is touched, and the deletions go
  // first: a file that takes the place of a folder (or a folder that takes
  // the place of a file) is written once what stood there is gone.
  std::vector<fs::path> targets;
  targets.reserve(merge.files.size());
  for (const auto& file : merge.files) {
    auto target = worktree::safe_worktree_path(worktree, file.path);
    if (!target) return fail(step_error(fmt::format("write {}: {}", file.path, target.error())));
    targets.push_back(std::move(*target));
  }
  for (std::size_t i = 0; i < merge.files.size(); ++i) {
    const auto& file = merge.files[i];
    // A conflicted deletion keeps the live file for the user to decide.
    if (file.merged || !file.clean) continue;
    std::error_code ec;
    fs::remove(targets[i], ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return fail(step_error(fmt::format("remove {}: {}", targets[i].string(), ec.message())));
    }
    // The folders it leaves empty go with it, as git takes them away.
    for (fs::path folder = targets[i].parent_path(); folder != worktree && folder.native().size() > worktree.native().size();
         folder = folder.parent_path()) {
      if (!fs::is_empty(folder, ec) || ec || !fs::remove(folder, ec)) break;
    }
  }
  for (std::size_t i = 0; i < merge.files.size(); ++i) {
    const auto& file = merge.files[i];
    if (!file.merged) continue;
    const fs::path* target = &targets[i];
    std::error_code ec;
    fs::create_directories(target->parent_path(), ec);
    if (ec) return fail(step_error(fmt::format("create_dir_all {}: {}", target->parent_path().string(), ec.message())));
    if (fs::is_symlink(fs::symlink_status(*target, ec)) || file.mode == GIT_FILEMODE_LINK) fs::remove(*target, ec);
    if (auto werr = write_merged_entry(*target, file)) {
      return fail(step_error(fmt::format("write {}: {}", target->string(), werr.message())));
    }
  }
  return {};
}

Result<std::string> finalize_substrate_merge(const MergeCheckpointRequest& request) {
  const std::string title = trimmed(request.title);
  if (title.empty()) return fail(AppError::invalid_operation("merge commit title must not be empty"));
  const fs::path wt = worktree::session_worktree_dir(request.home, request.sid);
  std::error_code ec;
  if (!fs::exists(wt, ec)) return fail(step_error(fmt::format("worktree {} does not exist", wt.string())));
  auto repo = environment::open_work_tree_at(wt);
  if (!repo) return fail(step_error(fmt::format("open worktree repo {}: {}", wt.string(), repo.error().text())));
  auto lock = SessionWriteLock::acquire(environment::git_text(git_repository_commondir(repo->get())), request.sid);
  if (!lock) return fail(lock.error());
  // A merge checkpoint moves the line as any checkpoint does: never under a
  // git operation stopped in the worktree, which ends against the HEAD it
  // stopped on.
  if (auto idle = environment::refuse_during_git_operation(repo->get(), "saving a checkpoint"); !idle) {
    return fail(idle.error());
  }
  git_reference* head_raw = nullptr;
  if (int rc = git_reference_lookup(&head_raw, repo->get(), "HEAD"); rc != 0) {
    return fail(step_error(fmt::format("read worktree HEAD: {}", git2_error_text(rc))));
  }
  GitPtr<git_reference> head(head_raw);
  if (git_reference_type(head.get()) != GIT_REFERENCE_SYMBOLIC) {
    return fail(AppError::invalid_operation(
        "substrate merge: worktree HEAD is detached; re-materialize the session worktree before merging."));
  }
  const std::string line_ref = git_reference_symbolic_target(head.get());
  if (!line_ref.starts_with(lines_prefix(request.sid))) {
    return fail(AppError::invalid_operation(fmt::format(
        "substrate merge: HEAD ({}) is not on a line ref for session {}; cannot finalize merge", line_ref, request.sid)));
  }
  auto tip = peel_ref_name(repo->get(), line_ref);
  if (!tip) return fail(step_error(fmt::format("peel line ref {}: {}", line_ref, "line ref does not peel to a commit")));
  if (oid_hex(*tip) != request.expected_tip) {
    return fail(AppError::invalid_operation(fmt::format(
        "substrate merge: tip changed since prepare (expected {}, found {}); re-run the merge", request.expected_tip,
        oid_hex(*tip))));
  }
  // The source passes the checks its merge was prepared with: one of this
  // session's checkpoints, which the tip does not hold yet. Every session's
  // commits share the object store: another session's would otherwise
  // become this line's parent and go out with its pushes.
  if (auto base = find_merge_base_checkpoint(environment::git_text(git_repository_commondir(repo->get())),
                                             request.sid, request.expected_tip, request.source);
      !base) {
    return fail(AppError::invalid_operation(base.error().message()));
  }
  // A conflict the merge could mark nothing in (a binary file, a deletion
  // against an edit, a link) holds the workspace's side alone until the
  // user takes one: saved unchosen, the source's side would be dropped
  // silently. The worktree holding another checkpoint's merge is saved as
  // that merge or cancelled first.
  if (const auto pending = pending_merge_on(repo->get(), line_ref, request.expected_tip)) {
    if (pending->source != request.source) return fail(merge_still_settling(*pending));
    if (const auto left = unchosen_paths(*pending); !left.empty()) {
      return fail(AppError::invalid_operation(fmt::format(
          "These files conflict with no conflict markers to settle: {}. Take the workspace's or the merged "
          "checkpoint's version of each, then save the merge again.",
          fmt::join(left, ", "))));
    }
  }
  auto snapshot = zorv::read_scrollback_state(wt);
  if (!snapshot) return fail(step_error(fmt::format("snapshot scrollback: {}", snapshot.error().display())));
  std::vector<std::string> chunks;
  auto roll_back = [&](AppError error) -> Result<std::string> {
    zorv::clean_partial_recording_chunks(wt, chunks);
    if (auto r = zorv::restore_scrollback_state(*snapshot); !r) {
      logging::logger(kLogTarget)->warn("substrate merge: failed to restore scrollback after merge error: {}",
                                        r.error().display());
    }
    return fail(std::move(error));
  };
  if (request.scrollback) {
    if (auto r = zorv::write_scrollback_state(wt, *request.scrollback); !r) {
      return roll_back(step_error(fmt::format("write scrollback: {}", r.error().display())));
    }
  }
  if (request.terminal_history) {
    if (auto r = zorv::write_history_state(zorv::HistoryKind::terminal, wt, *request.terminal_history); !r) {
      return roll_back(step_error(fmt::format("write terminal history: {}", r.error().display())));
    }
  }
  if (request.recording) {
    auto written = zorv::write_recording_state_from(wt, *request.recording);
    if (!written) return roll_back(step_error(fmt::format("write recording chunk: {}", written.error().display())));
    chunks = *written;
  }
  if (auto r = ensure_worktree_gitattributes(wt); !r) {
    return roll_back(step_error(fmt::format("enforce .gitattributes fence: {}", r.error())));
  }
  // The result is staged through the worktree's capture index, as every
  // checkpoint is: the user's index is replaced only once the merge is
  // saved, so a refused or failed merge leaves it as they had it, beside the
  // files they are still settling.
  auto captured = capture_checkpoint_tree(repo->get(), kLogTarget, "substrate merge");
  if (!captured) return roll_back(captured.error());
  const git_oid& tree_id = captured->id;
  const GitPtr<git_tree>& tree = captured->tree;
  git_commit* parent_raw = nullptr;
  if (int rc = git_commit_lookup(&parent_raw, repo->get(), &*tip); rc != 0) {
    return roll_back(step_error(fmt::format("find parent commit: {}", git2_error_text(rc))));
  }
  GitPtr<git_commit> parent(parent_raw);
  if (git_oid_equal(&tree_id, git_commit_tree_id(parent.get()))) {
    return roll_back(AppError::invalid_operation(
        "substrate merge: the merge produced no changes relative to the current tip. Either every source-side "
        "change was already present or every conflict was resolved back to ours."));
  }
  if (!request.keep_conflict_markers) {
    auto tip_tree = tree_of(repo->get(), oid_hex(*tip), "load tip tree");
    if (!tip_tree) return roll_back(tip_tree.error());
    auto unsettled = unsettled_paths(repo->get(), tip_tree->get(), tree.get(), request.source);
    if (!unsettled) return roll_back(unsettled.error());
    if (!unsettled->empty()) {
      return roll_back(AppError::invalid_operation(fmt::format(
          "These files still hold conflict markers: {}. Settle them in the session's worktree, then save the merge "
          "again.",
          fmt::join(*unsettled, ", "))));
    }
  }
  std::string message = title;
  if (request.description) {
    const std::string description = trimmed(*request.description);
    if (!description.empty()) message += "\n\n" + description;
  }
  message += "\n\nQuaverlin-Kind: merge\nQuaverlin-Merged-From-Checkpoint: " + request.source;
  if (request.recording_started_at_ms) {
    message += fmt::format("\nQuaverlin-Dvr-Time-Ms: {}",
                           saturating_sub(time::now_unix_millis(), *request.recording_started_at_ms));
  }
  message += "\n";
  auto signature = repository_signature(repo->get());
  if (!signature) return roll_back(step_error("build signature: no signature could be built"));
  git_oid commit{};
  const auto kept_source = published_source_parent(repo->get(), request.sid, *tip, request.source);
  const git_commit* parents[] = {parent.get(), kept_source ? kept_source->get() : nullptr};
  if (int rc = git_commit_create(&commit, repo->get(), nullptr, signature.get(), signature.get(), nullptr,
                                 message.c_str(), tree.get(), kept_source ? 2 : 1, parents);
      rc != 0) {
    return roll_back(step_error(fmt::format("write merge commit on {}: {}", line_ref, git2_error_text(rc))));
  }
  const std::string commit_hex = oid_hex(commit);
  if (auto r = checkpoint::attach_checkpoint(repo->get(), wt, request.sid, commit, "merge",
                                             {line_ref, *tip, fmt::format("merge checkpoint: {}", title)});
      !r) {
    return roll_back(r.error());
  }
  // The saved merge is what the user's index holds now, with the entries
  // they added with intent to add where the merge gave the path nothing.
  // The merge stands whatever this write gives: a stale index only shows
  // files as staged.
  std::vector<worktree::IntendedEntry> intended;
  if (git_index* raw = nullptr; git_repository_index(&raw, repo->get()) == 0) {
    GitPtr<git_index> user_index(raw);
    if (git_index_read(user_index.get(), 1) == 0) intended = worktree::intended_entries(user_index.get());
  }
  git_error_clear();
  if (int rc = worktree::write_user_index(repo->get(), tree_id, captured->captured.index.get(), intended); rc != 0) {
    logging::logger(kLogTarget)->warn("substrate merge: write index after merge checkpoint {}: {}", commit_hex,
                                      git2_error_text(rc));
  }
  apply_dot_zorv_policy(wt, request.dot_zorv_policy);
  // Saved: nothing is pending on the new tip (the capture stays listed).
  forget_pending_merge(repo->get());
  return commit_hex;
}

}  // namespace quaverlin::substrate::merge
