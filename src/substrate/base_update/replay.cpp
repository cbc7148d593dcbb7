/*
 * Replays a session line's commits onto a newer base, one commit per call, and at the end moves
 * the worktree and the line ref to the result. plan_base_update_replay fixes the commits and the
 * tip they were read from; rewrite_line_commit merges one commit's change onto the rewritten tip
 * and returns either a new commit or a blocked merge with a progress snapshot;
 * write_resolved_commit completes a blocked one from the user's choices. Both writers share
 * rewritten_index and write_rewritten_commit, and leave the line ref where it is.
 * finalize_base_update comes last: it archives the old tip, checks out the new one and moves the
 * line, provided the line is still at the planned tip.
 */
#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "environment/head_index.hpp"
#include "substrate/base_update/base_update.hpp"
#include "substrate/base_update/base_update_support.hpp"
#include "substrate/checkpoint/restore_gate.hpp"
#include "environment/copied_files.hpp"
#include "substrate/base_tip.hpp"
#include "substrate/gitattributes.hpp"
#include "substrate/merge/session_merge.hpp"
#include "substrate/publish/publish_line.hpp"
#include "substrate/refs.hpp"
#include "substrate/session_lock.hpp"
#include "substrate/worktree/checkout.hpp"
#include "substrate/worktree/restore.hpp"
#include "substrate/worktree/staging.hpp"
#include "substrate/worktree/wip.hpp"
#include "substrate/zorv/payload_commit.hpp"
#include "substrate/zorv/payload_tree.hpp"

namespace quaverlin::substrate::base_update {

namespace fs = std::filesystem;
using environment::GitPtr;
using environment::oid_hex;
using K = BaseUpdateError::Kind;

namespace {

// Accepts full-length ids alone. git_oid_fromstrn would take a shorter string and fill the rest
// with zeros, so an abbreviated id such as `ab12` would pass as a well-formed id of some other
// object; the length test turns it into no value instead.
std::optional<git_oid> parse(std::string_view hex) {
  git_oid id{};
  if (hex.size() != GIT_OID_HEXSZ || git_oid_fromstrn(&id, hex.data(), hex.size()) != 0) return std::nullopt;
  return id;
}

// A malformed id is reported as GIT_ENOTFOUND, like an id with no commit behind it, so callers
// need not check the text first. On success the caller owns the commit.
BaseUpdateResult<GitPtr<git_commit>> commit_of(git_repository* repo, std::string_view hex, std::string_view label) {
  auto id = parse(hex);
  git_commit* c = nullptr;
  const int rc = id ? git_commit_lookup(&c, repo, &*id) : GIT_ENOTFOUND;
  if (rc != 0) return step_failure(label, rc);
  return GitPtr<git_commit>(c);
}

BaseUpdateResult<GitPtr<git_tree>> tree_of(const git_commit* commit, std::string_view label) {
  git_tree* t = nullptr;
  if (int rc = git_commit_tree(&t, commit); rc != 0) return step_failure(label, rc);
  return GitPtr<git_tree>(t);
}

// Works on the raw diff, without rename detection, so a file moved from `a` to `b` puts both names
// in the set: `a` as a deletion, `b` as an addition. rewrite_line_commit relies on this when it
// asks whether one side touched the old path of a file the other side moved.
BaseUpdateResult<std::set<std::string>> changed_paths_between(git_repository* repo, const git_tree* a, const git_tree* b) {
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  options.ignore_submodules = GIT_SUBMODULE_IGNORE_ALL;
  git_diff* raw = nullptr;
  if (int rc = git_diff_tree_to_tree(&raw, repo, const_cast<git_tree*>(a), const_cast<git_tree*>(b), &options); rc != 0) {
    return step_failure("diff_tree_to_tree (base_update)", rc);
  }
  GitPtr<git_diff> diff(raw);
  std::set<std::string> paths;
  for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    if (delta->old_file.path) paths.insert(delta->old_file.path);
    if (delta->new_file.path) paths.insert(delta->new_file.path);
  }
  return paths;
}

// The files a commit moved, from their old path to their new one.
BaseUpdateResult<std::map<std::string, std::string>> renamed_paths(git_repository* repo, const git_tree* a,
                                                                  const git_tree* b) {
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  options.ignore_submodules = GIT_SUBMODULE_IGNORE_ALL;
  git_diff* raw = nullptr;
  if (int rc = git_diff_tree_to_tree(&raw, repo, const_cast<git_tree*>(a), const_cast<git_tree*>(b), &options); rc != 0) {
    return step_failure("diff_tree_to_tree (base_update)", rc);
  }
  GitPtr<git_diff> diff(raw);
  // Rename detection rewrites the diff in place. Before it runs a move is a separate deletion and
  // addition, and no delta would have the renamed status the loop below looks for.
  git_diff_find_options find = GIT_DIFF_FIND_OPTIONS_INIT;
  // Renames without copies: a new file that resembles one still in its place stays an addition, so
  // its source is not taken for a file that went away.
  find.flags = GIT_DIFF_FIND_RENAMES;
  if (int rc = git_diff_find_similar(diff.get(), &find); rc != 0) return step_failure("find renames (base_update)", rc);
  std::map<std::string, std::string> renamed;
  for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    if (delta->status == GIT_DELTA_RENAMED) renamed.emplace(delta->old_file.path, delta->new_file.path);
  }
  return renamed;
}

// The optional sits inside the result on purpose: a failed read stops the update, while an empty
// value is passed on to the three-way merge as that side's content.
BaseUpdateResult<std::optional<std::string>> read_tree_blob(git_repository* repo, const git_tree* tree,
                                                            const std::string& path) {
  auto blob = zorv::read_blob_at_path(repo, tree, path);
  if (!blob) return step_failure("tree.get_path (base_update)", blob.error().display());
  return *blob;
}

// What one tree holds at a path. Equality covers the mode as well as the id, so a change of mode
// alone counts as a change. Compared as optionals, two absent entries are equal, which lets a
// removal on both sides read as agreement.
struct TreeEntry {
  git_oid id{};
  git_filemode_t mode = GIT_FILEMODE_UNREADABLE;
  bool operator==(const TreeEntry& other) const { return git_oid_equal(&id, &other.id) && mode == other.mode; }
};

// A null tree gives no entry, as does any failed lookup. write_resolved_commit depends on the
// first: it passes a null parent tree when the source commit has no parent.
std::optional<TreeEntry> entry_at(const git_tree* tree, const std::string& path) {
  git_tree_entry* entry = nullptr;
  if (tree == nullptr || git_tree_entry_bypath(&entry, tree, path.c_str()) != 0) return std::nullopt;
  // git_tree_entry_bypath hands out an entry the caller must free, unlike the lookups that borrow
  // from the tree. The id and mode are copied into the result before it is released.
  GitPtr<git_tree_entry> owned(entry);
  return TreeEntry{*git_tree_entry_id(entry), git_tree_entry_filemode(entry)};
}

// The mode a merged path keeps: the replayed commit's change of it over the
// new base's. Every git mode survives: a link stays a link, and a mode
// change made on the base is not undone by a commit that left the mode alone.
// A moved file's modes are read where each side holds it.
git_filemode_t merged_mode(const git_tree* parent, const git_tree* source, const git_tree* base,
                           const merge::MergedFile& file) {
  // A path the tree lacks gives no mode rather than an error, which is how an added or deleted
  // file reaches the merge of modes.
  auto mode = [](const git_tree* tree, const std::string& path) -> std::optional<std::uint32_t> {
    if (auto entry = entry_at(tree, path)) return static_cast<std::uint32_t>(entry->mode);
    return std::nullopt;
  };
  // `read_at` is set for moved files. Say the base moved `a` to `b` and the session edited `a`:
  // the record sits at `b`, yet the parent and the session are read at `a` and the base at `b`.
  // Looking up `b` in all three trees would miss the session's mode and the one it started from.
  const auto& at = file.read_at;
  const auto merged = merge::merged_file_mode(mode(parent, at ? at->base : file.path),
                                              mode(base, at ? at->theirs : file.path),
                                              mode(source, at ? at->ours : file.path));
  // When the merge of modes yields nothing, the file is written as a plain, non-executable one.
  return merged ? static_cast<git_filemode_t>(*merged) : GIT_FILEMODE_BLOB;
}

// A submodule entry names a commit of another repository: it is taken whole
// from the side that changed it, never read as a file.
bool is_submodule_path(const git_tree* parent, const git_tree* source, const git_tree* base, const std::string& path) {
  return merge::holds_gitlink({parent, source, base}, path);
}

// The new base's tree with the merged files in its place, as an index.
// Every deletion goes in first; then a kept file that would push out
// another kept entry (a file where the other's folder is, or one under a
// file the other keeps) is not added, and the two are named instead: the
// library would drop the other without a word.
struct RewrittenIndex {
  GitPtr<git_index> index;
  // In each pair, first the path that was held back, then the index entry standing in its way. A
  // held-back path appears once for each such entry.
  std::vector<std::pair<std::string, std::string>> clashes;
};

// `taken_modes`: the mode of each path whose whole side the user took, in
// place of the merged one. `taken_links`: the entry of each submodule path
// both sides moved, as the side the user kept holds it (none: removed).
BaseUpdateResult<RewrittenIndex> rewritten_index(git_repository* repo, const git_tree* base_tree,
                                                 const git_tree* source_tree, const git_tree* parent_tree,
                                                 const std::vector<merge::MergedFile>& files,
                                                 const std::map<std::string, git_filemode_t>& taken_modes = {},
                                                 const std::map<std::string, std::optional<TreeEntry>>& taken_links = {}) {
  git_index* raw = nullptr;
  if (int rc = git_index_new(&raw); rc != 0) return step_failure("new in-memory index", rc);
  RewrittenIndex out{GitPtr<git_index>(raw), {}};
  git_index* index = out.index.get();
  if (int rc = git_index_read_tree(index, base_tree); rc != 0) return step_failure("index.read_tree (base)", rc);
  // Additions wait here until the loop has made every deletion. If `lib` becomes a file and
  // `lib/x` is deleted, adding `lib` at once would still find `lib/x` in the index and report a
  // clash that the finished tree does not have. The entries' path pointers borrow from `files`, so
  // its strings must stay put until the additions are done.
  std::vector<git_index_entry> added;
  for (const auto& file : files) {
    if (is_submodule_path(parent_tree, source_tree, base_tree, file.path)) {
      const auto taken = taken_links.find(file.path);
      const auto before = entry_at(parent_tree, file.path);
      // A side the user took wins; otherwise the replayed commit's entry is compared with its
      // parent's. With X in the parent and X in the commit, the base's entry stands, whatever it
      // is; with X in the parent and Y in the commit, Y is staged. The parent is read even when it
      // lacks the path, so a submodule the commit adds counts as a change.
      const auto ours = taken != taken_links.end() ? taken->second : entry_at(source_tree, file.path);
      if (taken == taken_links.end() && ours == before) continue;  // the new base's entry stands
      // No entry means the submodule is gone on the side that was kept, so it is removed from the
      // base's tree too.
      if (!ours) {
        (void)git_index_remove_bypath(index, file.path.c_str());
        continue;
      }
      git_index_entry entry{};
      entry.path = file.path.c_str();
      entry.id = ours->id;
      entry.mode = ours->mode;
      added.push_back(entry);
      continue;
    }
    // Absent content stands for a deletion; an empty file has content of size zero and is kept.
    // The result of the removal is ignored because the base's tree may not hold the path at all.
    if (!file.merged) {
      (void)git_index_remove_bypath(index, file.path.c_str());
      continue;
    }
    git_index_entry entry{};
    // The blob is stored before it is known whether the commit will be written. When
    // rewrite_line_commit then blocks, the blob stays in the repository with nothing pointing to
    // it.
    if (int rc = git_blob_create_from_buffer(&entry.id, repo, file.merged->data(), file.merged->size()); rc != 0) {
      return step_failure("write merged blob", rc);
    }
    entry.path = file.path.c_str();
    const auto taken = taken_modes.find(file.path);
    entry.mode = taken != taken_modes.end() ? taken->second : merged_mode(parent_tree, source_tree, base_tree, file);
    entry.file_size = static_cast<std::uint32_t>(file.merged->size());
    added.push_back(entry);
  }
  for (const auto& entry : added) {
    // Checked against the index as it grows, so two additions can clash with each other as well as
    // with the base's entries: once `lib` is in, a later `lib/x` is held back and named with
    // `lib`. The loop goes on after a clash so that the caller hears of them together.
    const auto in_the_way = worktree::entries_in_the_way(index, entry.path);
    for (const auto& other : in_the_way) out.clashes.emplace_back(entry.path, other);
    if (!in_the_way.empty()) continue;
    if (int rc = git_index_add(index, &entry); rc != 0) return step_failure("index.add", rc);
  }
  return out;
}

// Turns a finished index into a commit on `new_parent` and returns its id. Author and message come
// from the source commit, the committer from the repository. The payload ref is copied last, since
// it needs the new commit's id; a failure there fails the step even though the commit object
// exists by then.
BaseUpdateResult<std::string> write_rewritten_commit(git_repository* repo, std::string_view sid,
                                                     const git_commit* source, const git_commit* new_parent,
                                                     RewrittenIndex rewritten) {
  // rewrite_line_commit turns clashes into conflicts and returns before it gets here, so this is
  // reached from write_resolved_commit, when the user's resolutions keep both a file and something
  // inside a folder of the same name.
  if (!rewritten.clashes.empty()) {
    std::vector<std::string> named;
    for (const auto& [kept, other] : rewritten.clashes) named.push_back(fmt::format("{} and {}", kept, other));
    return step_failure("write rewritten tree",
                        fmt::format("a file and a folder at one path cannot both be kept: {}", fmt::join(named, "; ")));
  }
  const GitPtr<git_index> index = std::move(rewritten.index);
  // The fence and the removal of `.zorv` both have to come before the tree is written, because the
  // tree records the index as it stands at that moment.
  if (auto r = ensure_index_gitattributes(repo, index.get()); !r) return step_failure("enforce .gitattributes fence", r.error());
  // git_strarray holds pointers to writable characters, so the patterns are local arrays and not
  // string literals. One pattern matches an entry named `.zorv` itself, the other whatever lies
  // below it.
  char zorv_dir[] = ".zorv";
  char zorv_all[] = ".zorv/**";
  char* runtime[] = {zorv_dir, zorv_all};
  const git_strarray runtime_paths{runtime, 2};
  if (int rc = git_index_remove_all(index.get(), &runtime_paths, nullptr, nullptr); rc != 0) {
    return step_failure("remove .zorv from rewritten tree", rc);
  }
  git_oid tree_id{};
  if (int rc = git_index_write_tree_to(&tree_id, index.get(), repo); rc != 0) return step_failure("index.write_tree_to", rc);
  git_tree* tree = nullptr;
  if (int rc = git_tree_lookup(&tree, repo, &tree_id); rc != 0) return step_failure("find new tree", rc);
  GitPtr<git_tree> owned(tree);
  const char* old_message = git_commit_message(source);
  std::string message = old_message ? old_message : "(no message)";
  // The note on the source commit needs a paragraph of its own, and the added text starts with one
  // newline, so the message must already end in another. `Fix` becomes `Fix`, a blank line, then
  // the note. A commit that is replayed a second time keeps its earlier note and gains one more
  // below it.
  if (!message.ends_with('\n')) message.push_back('\n');
  const std::string source_hex = oid_hex(*git_commit_id(source));
  message += fmt::format("\nQuaverlin-Rebased-From-Oid: {}\n", source_hex);
  auto committer = repository_signature(repo);
  if (!committer) return step_failure("build committer signature", "no signature could be built");
  git_oid commit{};
  const git_commit* parents[] = {new_parent};
  // The null ref name means that no branch or line moves: the commit exists in the repository and
  // is known to the caller by its id alone. The source's author is passed through unchanged, so
  // the name and time of the original work survive the rewrite. The single parent makes even a
  // merge checkpoint an ordinary commit.
  if (int rc = git_commit_create(&commit, repo, nullptr, git_commit_author(source), committer.get(), nullptr,
                                 message.c_str(), tree, 1, parents);
      rc != 0) {
    return step_failure("write rewritten commit", rc);
  }
  const std::string new_hex = oid_hex(commit);
  // Payload refs are kept per commit id, and the rewrite has given the commit a new one. Without
  // the copy the rewritten commit would have no payload ref of its own.
  if (auto r = zorv::copy_payload_ref_for_rewrite(repo, sid, source_hex, new_hex); !r) {
    return step_failure("copy payload refs for rewritten commit", r.error().display());
  }
  return new_hex;
}

// Formats paths for the mismatch message: `a` and `b` give `["a", "b"]`, and no paths give `[]`,
// so an empty side of the message is still visible. Quotes inside a path are not escaped.
std::string quoted_list(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) out += (i ? ", \"" : "\"") + paths[i] + "\"";
  return out + "]";
}

}  // namespace

// Finds the ref the session's worktree is on. The worktree registration is looked up after that
// has failed, just to choose between two errors: no worktree for this session, or a worktree whose
// HEAD leads to no line.
BaseUpdateResult<std::string> resolve_current_line_ref(const fs::path& bare, std::string_view sid) {
  auto repo = open_bare(bare);
  if (!repo) return std::unexpected(repo.error());
  auto line = publish::current_line_ref(repo->get(), sid);
  if (!line) {
    git_worktree* wt = nullptr;
    const bool registered = git_worktree_lookup(&wt, repo->get(), std::string(sid).c_str()) == 0;
    // Runs whether or not the lookup succeeded; after a failed one the pointer is still null,
    // which libgit2 accepts.
    git_worktree_free(wt);
    if (!registered) {
      return std::unexpected(
          BaseUpdateError{K::no_worktree, fmt::format("session {}: no worktree registered for base update", sid)});
    }
    return std::unexpected(
        BaseUpdateError{K::line_ref_unresolved, fmt::format("session {}: cannot resolve current line ref via worktree HEAD", sid)});
  }
  return *line;
}

namespace {

// The two histories are walked differently: the base's dropped commits along every parent, since
// the set is needed in full, and the session's own along first parents.
enum class Walk { every_parent, first_parents };

// The commits reachable from `from` and from none of `hidden`, oldest first.
// A session line runs along first parents: a merge checkpoint is replayed as
// one change against its first parent, and what it brought in through its
// second (a teammate's imported commits) is not replayed commit by commit.
BaseUpdateResult<std::vector<std::string>> walk_commits(git_repository* repo, const git_oid& from,
                                                        const std::vector<git_oid>& hidden, Walk along) {
  git_revwalk* raw = nullptr;
  if (int rc = git_revwalk_new(&raw, repo); rc != 0) return step_failure("revwalk for replay plan", rc);
  GitPtr<git_revwalk> walk(raw);
  // Set before the walk starts, as it decides which parents are followed. With S1, then a merge M
  // of S1 and an imported T, the walk from M gives S1 and M but not T; T's changes arrive as part
  // of M's change against S1.
  if (along == Walk::first_parents) git_revwalk_simplify_first_parent(walk.get());
  // Reverse topological order puts parents before children. The replay needs that, because each
  // commit is merged onto the rewritten form of the one before it.
  if (int rc = git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_REVERSE); rc != 0) {
    return step_failure("revwalk set_sorting", rc);
  }
  if (int rc = git_revwalk_push(walk.get(), &from); rc != 0) return step_failure("revwalk push(line_tip)", rc);
  for (const auto& id : hidden) {
    // Hiding a commit also hides its ancestors, so one id is enough to cut off a whole history.
    if (int rc = git_revwalk_hide(walk.get(), &id); rc != 0) return step_failure("revwalk hide(old_base)", rc);
  }
  std::vector<std::string> out;
  git_oid id{};
  int rc = 0;
  while ((rc = git_revwalk_next(&id, walk.get())) == 0) out.push_back(oid_hex(id));
  // GIT_ITEROVER is the normal end of the walk. Any other code means that it broke off, and
  // returning the ids gathered so far would pass a shortened list off as the full plan.
  if (rc != GIT_ITEROVER) return step_failure("revwalk collect", rc);
  return out;
}

}  // namespace

// Returns an empty optional when the line already holds the base's current commit, and an error
// when the line, the base branch or a common ancestor cannot be found. It reads refs and history
// and changes nothing, so planning can be repeated freely.
BaseUpdateResult<std::optional<ReplayPlan>> plan_base_update_replay(const fs::path& bare, std::string_view sid,
                                                                    std::string_view base_branch) {
  auto line = resolve_current_line_ref(bare, sid);
  if (!line) return std::unexpected(line.error());
  auto repo = open_bare(bare);
  if (!repo) return std::unexpected(repo.error());
  auto tip = peel_ref_name(repo->get(), *line);
  if (!tip) return step_failure("resolve line ref", "line ref does not resolve");
  auto tips = substrate::base_tips(repo->get(), base_branch);
  if (!tips) {
    return std::unexpected(BaseUpdateError{
        K::base_branch_missing, fmt::format("session {}: base branch {} not found in substrate repo", sid, base_branch)});
  }
  const git_oid new_base = tips->current;
  if (git_oid_equal(&new_base, &*tip)) return std::optional<ReplayPlan>{};
  git_oid old_base{};
  if (int rc = git_merge_base(&old_base, repo->get(), &*tip, &new_base); rc != 0) {
    return step_failure("merge_base(line_tip, new_base)", rc);
  }
  // The common ancestor being the new base itself means the base is already part of the line's
  // history. For a history A, B, C with the base at B and the line at C, there is nothing to
  // replay.
  if (git_oid_equal(&old_base, &new_base)) return std::optional<ReplayPlan>{};
  // The tip recorded here is the one the whole update is built on. line_moved_since_plan and
  // finalize_base_update compare the line with it later to notice commits that the plan does not
  // contain.
  ReplayPlan plan{*line, {}, oid_hex(old_base), oid_hex(new_base), oid_hex(*tip), {}};
  // The rewritten base's old history as far as the line holds it.
  std::optional<git_oid> dropped_from;
  // Say the base was A-B-C and is now A-D, with the session commit S on top of C. The line and the
  // new base share just A, so B and C would look like session work. The line and the old base tip
  // C meet at C, and from there B and C are not reachable from D: they are listed as dropped, and
  // the plan's old base becomes C. If the two have no common ancestor, the plan goes on without
  // dropped commits.
  if (tips->left_behind) {
    git_oid held{};
    if (git_merge_base(&held, repo->get(), &*tip, &*tips->left_behind) == 0 && !git_oid_equal(&held, &old_base)) {
      auto dropped = walk_commits(repo->get(), held, {new_base}, Walk::every_parent);
      if (!dropped) return std::unexpected(dropped.error());
      if (!dropped->empty()) {
        plan.dropped_base_commits = std::move(*dropped);
        plan.old_base = oid_hex(held);
        dropped_from = held;
      }
    }
  }
  // Both cut-off points are hidden, so in the example above S alone is left to replay.
  std::vector<git_oid> hidden{old_base};
  if (dropped_from) hidden.push_back(*dropped_from);
  // The list can be empty although a plan is returned: when the line's tip is an ancestor of the
  // new base, there is no session commit to replay, but the line still has to move forward.
  auto replay = walk_commits(repo->get(), *tip, hidden, Walk::first_parents);
  if (!replay) return std::unexpected(replay.error());
  plan.replay_commits = std::move(*replay);
  return std::optional<ReplayPlan>(std::move(plan));
}

// Merges one commit onto `request.rewritten_tip`. Throughout, the source's first parent is the
// merge base, the source is "ours" and the rewritten tip is "theirs". Moves made by both sides are
// settled first, then moves by one side, then the remaining paths; `handled` keeps a later pass
// from merging a path again. One conflict is enough to block the commit as a whole, and then no
// commit is written.
BaseUpdateResult<RewriteOutcome> rewrite_line_commit(const fs::path& bare, const ReplayPlan& plan,
                                                     const RewriteRequest& request) {
  auto repo = open_bare(bare);
  if (!repo) return std::unexpected(repo.error());
  git_repository* r = repo->get();
  auto source = commit_of(r, request.source_commit, "find source commit");
  if (!source) return std::unexpected(source.error());
  // The change is measured against the first parent, so a root commit cannot be replayed.
  if (git_commit_parentcount(source->get()) == 0) return step_failure("source.parent_id(0)", GIT_ENOTFOUND);
  auto parent = commit_of(r, oid_hex(*git_commit_parent_id(source->get(), 0)), "find parent commit");
  if (!parent) return std::unexpected(parent.error());
  auto parent_tree = tree_of(parent->get(), "load parent tree");
  if (!parent_tree) return std::unexpected(parent_tree.error());
  auto source_tree = tree_of(source->get(), "load source tree");
  if (!source_tree) return std::unexpected(source_tree.error());
  auto tip = commit_of(r, request.rewritten_tip, "find rewritten_tip commit");
  if (!tip) return std::unexpected(tip.error());
  auto tip_tree = tree_of(tip->get(), "load rewritten_tip tree");
  if (!tip_tree) return std::unexpected(tip_tree.error());
  auto ours_changed = changed_paths_between(r, parent_tree->get(), source_tree->get());
  if (!ours_changed) return std::unexpected(ours_changed.error());
  auto theirs_changed = changed_paths_between(r, parent_tree->get(), tip_tree->get());
  if (!theirs_changed) return std::unexpected(theirs_changed.error());
  // Paths changed by either side are merged. A path that neither side changed needs no record,
  // because rewritten_index starts from the rewritten tip's tree, which already holds it.
  std::set<std::string> paths = *ours_changed;
  paths.insert(theirs_changed->begin(), theirs_changed->end());
  merge::PreparedSubstrateMerge prepared;
  // The merge base is the commit's own parent, not the plan's old base. When S2 is replayed after
  // S1 has become S1', the three sides are S1, S2 and S1', so S2's own change is what gets carried
  // over and S1's is not applied a second time.
  prepared.lca_checkpoint_id = oid_hex(*git_commit_id(parent->get()));
  // Renames are followed as git's rename detection sees them: a file one
  // side moved and the other side changed merges at its new place.
  auto ours_renamed = renamed_paths(r, parent_tree->get(), source_tree->get());
  if (!ours_renamed) return std::unexpected(ours_renamed.error());
  auto theirs_renamed = renamed_paths(r, parent_tree->get(), tip_tree->get());
  if (!theirs_renamed) return std::unexpected(theirs_renamed.error());
  std::set<std::string> handled;
  // Merges a moved file at its new place, reading each side where that side holds it, and leaves
  // two records: the merge at `to` and a deletion at `from`. The deletion is needed because the
  // index starts from the rewritten tip's tree, which may still have the file under its old name.
  auto merge_moved = [&](const std::string& from, const std::string& to, const git_tree* ours_tree,
                         const std::string& ours_path, const git_tree* theirs_tree,
                         const std::string& theirs_path) -> BaseUpdateResult<void> {
    auto base = read_tree_blob(r, parent_tree->get(), from);
    if (!base) return std::unexpected(base.error());
    auto ours = read_tree_blob(r, ours_tree, ours_path);
    if (!ours) return std::unexpected(ours.error());
    auto theirs = read_tree_blob(r, theirs_tree, theirs_path);
    if (!theirs) return std::unexpected(theirs.error());
    auto result = merge::merge_file_three_way(to, *base, *ours, *theirs);
    if (!result.clean) prepared.conflict_paths.push_back(to);
    prepared.files.push_back({to, result.description, std::move(result.merged), result.clean, result.structural_case,
                              std::nullopt, merge::MergedFile::SidePaths{from, ours_path, theirs_path}});
    prepared.files.push_back({from, "moved to " + to, std::nullopt, true, 0});
    // Both names are marked. Otherwise the last loop would see the old path and the new one as
    // unrelated changes and add a second record for each.
    handled.insert(from);
    handled.insert(to);
    return {};
  };
  // Both moved the file: to one place, it merges there; to two, the user
  // keeps one (git's rename/rename). Each place then holds the merge of
  // both sides' edits, and is read as held by its mover only, so keeping
  // one side's version at both gives that side's move. A clean merge is
  // the file's merge at either place: used at the one kept, with the
  // other's deletion taken, that place holds both sides' edits.
  std::set<std::string> merged_clean;
  for (const auto& [from, ours_to] : *ours_renamed) {
    // Moves that the other side did not make are left for the two loops further down.
    const auto theirs_move = theirs_renamed->find(from);
    if (theirs_move == theirs_renamed->end()) continue;
    const std::string& theirs_to = theirs_move->second;
    if (theirs_to == ours_to) {
      if (auto r2 = merge_moved(from, ours_to, source_tree->get(), ours_to, tip_tree->get(), ours_to); !r2) {
        return std::unexpected(r2.error());
      }
      continue;
    }
    auto base = read_tree_blob(r, parent_tree->get(), from);
    if (!base) return std::unexpected(base.error());
    auto ours = read_tree_blob(r, source_tree->get(), ours_to);
    if (!ours) return std::unexpected(ours.error());
    auto theirs = read_tree_blob(r, tip_tree->get(), theirs_to);
    if (!theirs) return std::unexpected(theirs.error());
    const auto content = merge::merge_file_three_way(ours_to, *base, *ours, *theirs);
    // Clean content counts here when there is content to write: a merge that ended in a deletion
    // gives neither place a file that could be used.
    const bool clean = content.clean && content.merged;
    const std::string description = fmt::format(
        "{} was moved to {} in the session and to {} on the new base; keep one{}", from, ours_to, theirs_to,
        clean ? ": the merge keeps both sides' edits where it is used, and the side without the file removes the "
                "other copy"
              : "");
    for (const std::string* to : {&ours_to, &theirs_to}) {
      prepared.conflict_paths.push_back(*to);
      // Marked as a conflict even when the text merged without one, since what is open is the
      // place and not the content. `merged_clean` tells the caller at which paths the text itself
      // needs no work.
      prepared.files.push_back({*to, description, content.merged, false, merge::kContentMergeConflicted, std::nullopt,
                                merge::MergedFile::SidePaths{from, *to, *to}, true});
      if (clean) merged_clean.insert(*to);
      handled.insert(*to);
    }
    // The old name goes in either case; both sides moved away from it.
    prepared.files.push_back({from, fmt::format("moved to {} and to {}", ours_to, theirs_to), std::nullopt, true, 0});
    handled.insert(from);
  }
  // One side moved the file and the other deleted it (git's rename/delete):
  // the user keeps the moved copy or the deletion, at the new place. It
  // holds the mover's bytes until then.
  auto moved_and_deleted = [&](const std::string& from, const std::string& to, bool session_moved,
                               const git_tree* mover_tree) -> BaseUpdateResult<void> {
    // The mover's tree is the one that still has the file. For the side that deleted it, the
    // recorded path is `from`, where its tree holds nothing, so a lookup for that side finds no
    // entry.
    auto kept = read_tree_blob(r, mover_tree, to);
    if (!kept) return std::unexpected(kept.error());
    const std::string description =
        session_moved ? fmt::format("{} was moved to {} in the session and deleted on the new base; keep one", from, to)
                      : fmt::format("{} was deleted in the session and moved to {} on the new base; keep one", from, to);
    prepared.conflict_paths.push_back(to);
    prepared.files.push_back({to, description, std::move(*kept), false, merge::kContentMergeConflicted, std::nullopt,
                              session_moved ? merge::MergedFile::SidePaths{from, to, from}
                                            : merge::MergedFile::SidePaths{from, from, to},
                              true});
    prepared.files.push_back({from, "moved to " + to, std::nullopt, true, 0});
    handled.insert(from);
    handled.insert(to);
    return {};
  };
  // Moves made on the new base. If the session left the old path alone there is nothing to
  // combine, and the last loop handles the move as a plain deletion and addition.
  for (const auto& [from, to] : *theirs_renamed) {
    if (handled.contains(from) || !ours_changed->contains(from)) continue;
    // The session changed the old path but no longer has it. Moves by both sides were marked as
    // handled above, so what remains is a deletion.
    if (!entry_at(source_tree->get(), from)) {
      if (auto r2 = moved_and_deleted(from, to, false, tip_tree->get()); !r2) return std::unexpected(r2.error());
      continue;
    }
    if (auto r2 = merge_moved(from, to, source_tree->get(), from, tip_tree->get(), to); !r2) return std::unexpected(r2.error());
  }
  // The same for moves made in the session, with the sides swapped: now the base is asked whether
  // it edited or deleted the old path.
  for (const auto& [from, to] : *ours_renamed) {
    if (handled.contains(from) || !theirs_changed->contains(from)) continue;
    if (!entry_at(tip_tree->get(), from)) {
      if (auto r2 = moved_and_deleted(from, to, true, source_tree->get()); !r2) return std::unexpected(r2.error());
      continue;
    }
    if (auto r2 = merge_moved(from, to, source_tree->get(), to, tip_tree->get(), from); !r2) return std::unexpected(r2.error());
  }
  for (const auto& path : paths) {
    if (handled.contains(path)) continue;
    // Has to come before any read of content, as the entry names a commit and not a blob.
    if (is_submodule_path(parent_tree->get(), source_tree->get(), tip_tree->get(), path)) {
      // Taken whole when the commit is written; its commit is not here to
      // read. Moved by both sides to different places, it is the user's to
      // settle, as git rebase stops on it.
      const auto before = entry_at(parent_tree->get(), path);
      const auto ours = entry_at(source_tree->get(), path);
      const auto theirs = entry_at(tip_tree->get(), path);
      // A conflict needs both sides to differ from the parent and from each other. Parent X with Y
      // in the session and Z on the base is one; Y on both sides is not, and neither is a removal
      // on both, because two absent entries compare equal.
      if (ours != before && theirs != before && ours != theirs) {
        auto where = [](const std::optional<TreeEntry>& entry) {
          return entry ? fmt::format("to {}", oid_hex(entry->id).substr(0, 12)) : std::string("away");
        };
        prepared.conflict_paths.push_back(path);
        prepared.files.push_back({path,
                                  fmt::format("submodule moved {} in the session and {} on the new base; keep one",
                                              where(ours), where(theirs)),
                                  std::nullopt, false, merge::kContentMergeConflicted});
        continue;
      }
      // The record has no content, yet it does not delete the submodule: rewritten_index tests for
      // a submodule before it reads missing content as a deletion. Without a record it would not
      // visit the path, and a submodule change made in the session would be lost.
      prepared.files.push_back({path, "submodule entry", std::nullopt, true, 0});
      continue;
    }
    auto base = read_tree_blob(r, parent_tree->get(), path);
    if (!base) return std::unexpected(base.error());
    auto ours = read_tree_blob(r, source_tree->get(), path);
    if (!ours) return std::unexpected(ours.error());
    auto theirs = read_tree_blob(r, tip_tree->get(), path);
    if (!theirs) return std::unexpected(theirs.error());
    auto result = merge::merge_file_three_way(path, *base, *ours, *theirs);
    if (!result.clean) prepared.conflict_paths.push_back(path);
    prepared.files.push_back({path, result.description, std::move(result.merged), result.clean, result.structural_case});
  }
  // Records come from several passes, so they are put in path order here. The stable sort leaves
  // records with the same path in the order they were made.
  std::stable_sort(prepared.files.begin(), prepared.files.end(),
                   [](const merge::MergedFile& a, const merge::MergedFile& b) { return a.path < b.path; });
  // Built before it is known whether the commit is blocked, because clashes between files and
  // folders come to light when the entries are put together. If there is a conflict, the index is
  // thrown away.
  auto rewritten = rewritten_index(r, tip_tree->get(), source_tree->get(), parent_tree->get(), prepared.files);
  if (!rewritten) return std::unexpected(rewritten.error());
  // A file where the other side keeps a folder (git's directory/file
  // conflict): both paths are the user's to settle.
  for (const auto& [kept, other] : rewritten->clashes) {
    // One path lies inside the other, so the shorter one is the file: `lib` and `lib/x` give `lib`
    // as outer and `lib/x` as inner, whichever of them was held back.
    const auto& [outer, inner] = kept.size() < other.size() ? std::tie(kept, other) : std::tie(other, kept);
    for (auto& file : prepared.files) {
      if (file.path != kept && file.path != other) continue;
      // Overrides a merge that was clean in itself: the contents may be fine, but the two paths
      // cannot exist side by side. For the same reason the path leaves `merged_clean`.
      file.clean = false;
      file.structural = true;
      file.description =
          fmt::format("{} is a file on one side and a folder holding {} on the other; keep one", outer, inner);
      merged_clean.erase(file.path);
      prepared.conflict_paths.push_back(file.path);
    }
  }
  // A path can be listed twice, for example with a content conflict and again for a clash.
  // std::unique drops neighbouring duplicates, so the list has to be sorted first.
  std::sort(prepared.conflict_paths.begin(), prepared.conflict_paths.end());
  prepared.conflict_paths.erase(std::unique(prepared.conflict_paths.begin(), prepared.conflict_paths.end()),
                                prepared.conflict_paths.end());
  if (!prepared.conflict_paths.empty()) {
    ProgressSnapshot snapshot;
    snapshot.short_sid = sid_of_session_ref(plan.line_refname);
    snapshot.line_refname = plan.line_refname;
    snapshot.old_base_oid = plan.old_base;
    snapshot.new_base_oid = plan.new_base;
    snapshot.original_line_tip = plan.planned_tip;
    // The blocked commit leads the list, since it is not yet written: with S2 blocked and S3 and
    // S4 to follow, the snapshot holds S2, S3, S4. The rewritten tip stays at the commit S2 was
    // being merged onto.
    snapshot.remaining_commit_oids.push_back(request.source_commit);
    snapshot.remaining_commit_oids.insert(snapshot.remaining_commit_oids.end(), request.later_commits.begin(),
                                          request.later_commits.end());
    snapshot.rewritten_tip = request.rewritten_tip;
    snapshot.started_at_ms = request.started_at_ms;
    snapshot.total_commits = request.total_commits;
    snapshot.device_id = request.device_id;
    return RewriteOutcome(
        BlockedCommit{std::move(prepared), std::move(snapshot), request.source_commit, std::move(merged_clean)});
  }
  auto written = write_rewritten_commit(r, sid_of_session_ref(plan.line_refname), source->get(), tip->get(),
                                        std::move(*rewritten));
  if (!written) return std::unexpected(written.error());
  return RewriteOutcome(Rewritten{request.source_commit, *written});
}

// Completes a blocked commit. `blocked` must come from the same source commit and rewritten tip
// that are passed here: its merges are reused as they are, while modes and submodule entries are
// read again from these commits' trees.
BaseUpdateResult<Rewritten> write_resolved_commit(const fs::path& bare, std::string_view sid,
                                                  std::string_view rewritten_tip, std::string_view source_commit,
                                                  const merge::PreparedSubstrateMerge& blocked,
                                                  const std::vector<FileResolution>& resolutions) {
  auto repo = open_bare(bare);
  if (!repo) return std::unexpected(repo.error());
  auto source = commit_of(repo->get(), source_commit, "find source commit");
  if (!source) return std::unexpected(source.error());
  auto tip = commit_of(repo->get(), rewritten_tip, "find rewritten_tip");
  if (!tip) return std::unexpected(tip.error());
  auto tip_tree = tree_of(tip->get(), "load rewritten_tip tree");
  if (!tip_tree) return std::unexpected(tip_tree.error());
  auto source_tree = tree_of(source->get(), "load source tree");
  if (!source_tree) return std::unexpected(source_tree.error());
  // Points into `resolutions`, which must outlive the map. If a path is given twice, the later
  // resolution wins.
  std::map<std::string, const FileResolution*> chosen;
  for (const auto& r : resolutions) chosen[r.path] = &r;
  const std::set<std::string> conflicted(blocked.conflict_paths.begin(), blocked.conflict_paths.end());
  std::vector<std::string> missing;
  std::vector<std::string> extra;
  for (const auto& path : conflicted) {
    if (!chosen.contains(path)) missing.push_back(path);
  }
  for (const auto& [path, content] : chosen) {
    if (!conflicted.contains(path)) extra.push_back(path);
  }
  // The two sets have to match exactly. With `a` and `b` blocked and answers for `b` and `c`, the
  // error names `a` as missing and `c` as extra, and nothing is written.
  if (!missing.empty() || !extra.empty()) {
    return std::unexpected(BaseUpdateError{
        K::resolution_set_mismatch, fmt::format("resolution path set does not match blocked file set: missing: {}; extra: {}",
                                                quoted_list(missing), quoted_list(extra))});
  }
  // Stays null for a commit without a parent; entry_at then reports each path as absent from it.
  GitPtr<git_tree> parent_tree;
  if (git_commit_parentcount(source->get()) > 0) {
    git_commit* parent = nullptr;
    if (int rc = git_commit_parent(&parent, source->get(), 0); rc != 0) return step_failure("find parent commit", rc);
    GitPtr<git_commit> owned(parent);
    auto tree = tree_of(parent, "load parent tree");
    if (!tree) return std::unexpected(tree.error());
    parent_tree = std::move(*tree);
  }
  auto files = blocked.files;
  std::map<std::string, git_filemode_t> taken_modes;
  std::map<std::string, std::optional<TreeEntry>> taken_links;
  for (auto& file : files) {
    auto it = chosen.find(file.path);
    // Files that were not in conflict keep the merge made when the commit was blocked.
    if (it == chosen.end()) continue;
    const FileResolution& resolution = *it->second;
    // An empty resolution is a decision too: it makes rewritten_index delete the path.
    file.merged = resolution.content;
    file.clean = true;
    if (is_submodule_path(parent_tree.get(), source_tree->get(), tip_tree->get(), file.path)) {
      // A commit of another repository has no text to write: one side's
      // entry is kept whole.
      if (!resolution.taken_side) {
        return std::unexpected(BaseUpdateError{
            K::resolution_set_mismatch,
            fmt::format("{} is a submodule: keep the session's or the base's entry, it takes no written content",
                        file.path)});
      }
      const bool ours = *resolution.taken_side == TakenSide::ours;
      // The entry may be empty when the chosen side removed the submodule. It is stored all the
      // same, because rewritten_index tells "taken, and removed" from "not taken" by whether the
      // path is in the map.
      taken_links.emplace(file.path, entry_at(ours ? source_tree->get() : tip_tree->get(), file.path));
      continue;
    }
    // A deleted file has no mode, and text the user wrote belongs to neither side; in the second
    // case the mode comes from merged_mode.
    if (!resolution.content || !resolution.taken_side) continue;
    // Read where that side holds the file, as its bytes were.
    const bool ours = *resolution.taken_side == TakenSide::ours;
    const auto& at = file.read_at;
    // Example: the session moved `a` to `b` and the base edited `a`, with the conflict at `b`.
    // Taking the base's side means reading the mode at `a` in the base's tree, since it has no
    // `b`.
    const auto entry = entry_at(ours ? source_tree->get() : tip_tree->get(),
                                at ? (ours ? at->ours : at->theirs) : file.path);
    // Folders and submodule entries are not file modes and are passed over, as is a side without
    // the path; merged_mode decides then.
    if (entry && (entry->mode == GIT_FILEMODE_BLOB || entry->mode == GIT_FILEMODE_BLOB_EXECUTABLE ||
                  entry->mode == GIT_FILEMODE_LINK)) {
      taken_modes.emplace(file.path, entry->mode);
    }
  }
  // Goes through the same index building as an unblocked commit, so the user's choices are checked
  // again for a file and a folder at one path.
  auto rewritten = rewritten_index(repo->get(), tip_tree->get(), source_tree->get(), parent_tree.get(), files,
                                   taken_modes, taken_links);
  if (!rewritten) return std::unexpected(rewritten.error());
  auto written = write_rewritten_commit(repo->get(), sid, source->get(), tip->get(), std::move(*rewritten));
  if (!written) return std::unexpected(written.error());
  return Rewritten{std::string(source_commit), *written};
}

// Gives the line's present tip if it differs from the planned one, and an empty optional if it
// does not; a line that no longer resolves is an error, not a move. The answer is a snapshot taken
// without the session lock, so finalize_base_update compares again once it holds the lock.
BaseUpdateResult<std::optional<std::string>> line_moved_since_plan(const fs::path& bare, const ReplayPlan& plan) {
  auto repo = open_bare(bare);
  if (!repo) return std::unexpected(repo.error());
  auto tip = peel_ref_name(repo->get(), plan.line_refname);
  if (!tip) return step_failure("resolve line ref", "line ref does not resolve");
  std::string now = oid_hex(*tip);
  if (now == plan.planned_tip) return std::optional<std::string>();
  return std::optional<std::string>(std::move(now));
}

namespace {

// After a final checkout that is undone: the ignored files it moved out of
// the way go back where they were (they are in no checkpoint and no WIP
// the rollback could return them from); what cannot is named with its folder.
std::string ignored_files_back(const fs::path& worktree_path, const std::optional<fs::path>& recovery) {
  // Returns text to append to an error message: empty when nothing was moved aside or when it went
  // back, otherwise the reason it could not.
  if (!recovery) return {};
  auto back = worktree::put_recovered_back(worktree_path, *recovery);
  return back ? std::string() : fmt::format("; files in the way were moved aside: {}", back.error());
}

}  // namespace

// The order carries the guarantees. Checks come first, under the session lock, which is held until
// the function returns; then the archive ref and the capture, so that the old state can be
// reached; then the files; then the line ref. A failure before the checkout leaves the worktree's
// files and the line as they were, and one after it rolls the files back.
BaseUpdateResult<FinalizedBaseUpdate> finalize_base_update(const fs::path& bare, const fs::path& worktree_path,
                                                           const ReplayPlan& plan, std::string_view rewritten_tip) {
  auto repo = open_bare(bare);
  if (!repo) return std::unexpected(repo.error());
  const std::string sid = sid_of_session_ref(plan.line_refname);
  // From the checks to the line's move: a checkpoint or a restore meanwhile
  // would see the files moved and the line not yet.
  auto lock = SessionWriteLock::acquire(environment::git_text(git_repository_commondir(repo->get())), sid);
  if (!lock) return step_failure("session write lock", lock.error().text());
  auto tip = peel_ref_name(repo->get(), plan.line_refname);
  if (!tip) return step_failure("resolve line ref pre-finalize", "line ref does not resolve");
  // The rewritten commits were made from the planned tip. If the line has gained a commit since,
  // moving it to the rewritten tip would leave that commit out.
  if (oid_hex(*tip) != plan.planned_tip) {
    return std::unexpected(BaseUpdateError{
        K::line_ref_moved, fmt::format("line ref moved during base update: expected tip {}, found {}; re-run the update",
                                       plan.planned_tip, oid_hex(*tip))});
  }
  // A restore during the update put the worktree on another line: the
  // checkout below would write the rewrite's changes onto that line's files.
  if (auto head_line = publish::current_line_ref(repo->get(), sid); !head_line || *head_line != plan.line_refname) {
    return std::unexpected(BaseUpdateError{
        K::line_ref_moved,
        fmt::format("the worktree left the updated line during the base update (now on {}); re-run the update",
                    head_line ? *head_line : std::string("no line"))});
  }
  auto wt = environment::open_work_tree_at(worktree_path);
  if (!wt) {
    return std::unexpected(BaseUpdateError{K::repo_open_failed, fmt::format("failed to open bare repo {}: {}",
                                                                            worktree_path.string(), wt.error().text())});
  }
  // A checkpoint merge begun in the worktree while the update waited is the
  // user's unfinished work, and is written on the tip the line would leave.
  if (auto settling = merge::refuse_while_merge_settling(wt->get()); !settling) {
    return std::unexpected(BaseUpdateError{K::progress_stale, settling.error().text()});
  }
  git_status_options status_options = GIT_STATUS_OPTIONS_INIT;
  // Untracked files count as the start counts them: the forced checkout
  // below would replace one at a path the new tip adds.
  status_options.flags =
      GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS | GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
  // Against HEAD: checkpoints leave the user's index behind it.
  auto listed = environment::status_against_head(wt->get(), status_options);
  if (!listed) return step_failure("worktree status before final checkout", listed.error());
  const GitPtr<git_status_list> status = std::move(*listed);
  std::size_t changed = 0;
  const auto copied = environment::copies_head_lacks(wt->get());
  for (std::size_t i = 0; i < git_status_list_entrycount(status.get()); ++i) {
    const git_status_entry* entry = git_status_byindex(status.get(), i);
    // Either delta can be null, depending on where the change is: a change in the working files
    // sets the first, one that is just staged the second.
    const git_diff_delta* delta = entry->index_to_workdir ? entry->index_to_workdir : entry->head_to_index;
    const std::string_view path = delta && delta->new_file.path ? delta->new_file.path : "";
    // The folder is matched with its slash, so `.zorv/log` is passed over while `.zorvrc` counts
    // as a change.
    if (path != ".zorv" && !path.starts_with(".zorv/") && !copied.contains(path)) ++changed;
  }
  if (changed > 0) {
    return std::unexpected(BaseUpdateError{
        K::progress_stale,
        fmt::format("progress snapshot stale: worktree gained {} uncommitted change(s) during the base update; capture "
                    "or discard them, then re-run",
                    changed)});
  }
  auto archive = publish::base_update_archive_ref_name(plan.line_refname, plan.planned_tip);
  if (!archive) return step_failure("parse line ref for base-update archive", "line ref is not under refs/quaverlin/sessions/*/lines/*");
  git_reference* ref = nullptr;
  // Keeps the old tip reachable after the line has moved away from it. The name is built from the
  // line and its tip, and the 1 allows overwriting, so a second attempt after a failure further
  // down does not stop at a ref the first one left.
  if (int rc = git_reference_create(&ref, repo->get(), archive->c_str(), &*tip, 1,
                                    "substrate base update: archive previous line tip");
      rc != 0) {
    return step_failure("create base-update archive ref", rc);
  }
  // The same variable receives the line's reference further down, so this one is released first.
  git_reference_free(ref);
  // Untracked files the rewritten tip may overwrite are kept in a capture first.
  auto captured = worktree::capture_wip(wt->get(), sid, std::nullopt, std::nullopt);
  if (!captured) return step_failure("capture worktree before final checkout", captured.error().message);
  // Prepared while the files are still untouched, because both failure paths below need it once
  // the checkout has begun to change them.
  auto rollback = worktree::worktree_rollback_for(wt->get(), sid, *captured);
  if (!rollback) return step_failure("capture worktree before final checkout", rollback.error().message);
  auto rewritten = parse(rewritten_tip);
  if (!rewritten) return step_failure("update line ref", GIT_ENOTFOUND);
  // The screened checkout: never through a link, `.zorv` left as it is,
  // ignored files in the way moved to the session's recovery folder.
  git_object* rewritten_commit = nullptr;
  // Looked up through the worktree's repository handle and not the bare one, as libgit2 objects
  // belong to the handle they were loaded from and the checkout runs on this one.
  if (int rc = git_object_lookup(&rewritten_commit, wt->get(), &*rewritten, GIT_OBJECT_COMMIT); rc != 0) {
    return step_failure("checkout_head after rewrite", rc);
  }
  GitPtr<git_object> owned_commit(rewritten_commit);
  git_commit* old_tip = nullptr;
  if (int rc = git_commit_lookup(&old_tip, wt->get(), &*tip); rc != 0) return step_failure("checkout_head after rewrite", rc);
  GitPtr<git_commit> owned_old_tip(old_tip);
  // The old tip's tree stands for what is on disk now. The status check above supports that: it
  // let through no uncommitted changes besides `.zorv` and the copied files.
  git_tree* on_disk = nullptr;
  if (int rc = git_commit_tree(&on_disk, old_tip); rc != 0) return step_failure("checkout_head after rewrite", rc);
  GitPtr<git_tree> owned_on_disk(on_disk);
  // The files first, the line after: a process killed in between leaves the
  // rewrite's changes uncommitted on the old tip, never the old files under
  // the rewritten tip (which would read as the update undone).
  std::string screen_error;
  std::optional<fs::path> recovery;
  if (int rc = worktree::checkout_keeping_untracked(wt->get(), rewritten_commit, on_disk, screen_error, recovery);
      rc != 0) {
    // Put together before the rollback, whose own git calls could replace the last error libgit2
    // holds.
    const std::string why = screen_error.empty() ? environment::git2_error_text(rc) : screen_error;
    // The line has not moved: the worktree goes back to its tip, and the
    // update can run again.
    worktree::roll_worktree_back(wt->get(), *rollback, sid);
    // The ignored files go back after the rollback; before it, files of the rewritten tip could
    // still be in their places.
    return step_failure("checkout_head after rewrite", why + ignored_files_back(worktree_path, recovery));
  }
  // Moves only from the planned tip: a checkpoint saved meanwhile is kept.
  if (int rc = git_reference_create_matching(&ref, repo->get(), plan.line_refname.c_str(), &*rewritten, 1, &*tip,
                                             "substrate base update: advance line to rewritten tip");
      rc != 0) {
    worktree::roll_worktree_back(wt->get(), *rollback, sid);
    return step_failure("update line ref",
                        environment::git2_error_text(rc) + ignored_files_back(worktree_path, recovery));
  }
  git_reference_free(ref);
  (void)delete_base_update_progress_ref(repo->get(), sid);
  // The update is complete here, so a progress ref that could not be deleted does not turn it into
  // a failure. The recovery folder is handed to the caller, and is empty when no ignored file had
  // to make way.
  return FinalizedBaseUpdate{std::move(recovery)};
}

}  // namespace quaverlin::substrate::base_update
