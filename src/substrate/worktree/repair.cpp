#include "substrate/worktree/repair.hpp"

#include <fmt/format.h>

#include "logging/logger.hpp"
#include "substrate/checkpoint/checkpoint_message.hpp"
#include "substrate/parents_first.hpp"
#include "substrate/refs.hpp"
#include "substrate/tree_names.hpp"
#include "substrate/worktree/staging.hpp"

namespace quaverlin::substrate::worktree {

using environment::GitPtr;
using environment::oid_hex;

namespace {

// Only the session's own commits are rewritten, never the project's history
// below the session.
bool is_substrate_commit(const git_commit* commit) {
  return checkpoint::parse_checkpoint_message(environment::git_text(git_commit_message(commit))).has_kind_trailer;
}

std::expected<bool, int> tree_has_backslash_names(git_repository* repo, const git_tree* tree) {
  for (std::size_t i = 0; i < git_tree_entrycount(tree); ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(tree, i);
    if (std::string_view(git_tree_entry_name(entry)).find('\\') != std::string_view::npos) return true;
    if (git_tree_entry_filemode(entry) != GIT_FILEMODE_TREE) continue;
    git_tree* sub = nullptr;
    if (int rc = git_tree_lookup(&sub, repo, git_tree_entry_id(entry)); rc != 0) return std::unexpected(rc);
    GitPtr<git_tree> owned(sub);
    auto found = tree_has_backslash_names(repo, sub);
    if (!found || *found) return found;
  }
  return false;
}

// Where a backslash may be part of a file name (every POSIX system), a tree
// name holding one is that file's name, as git and the capture record it,
// and nothing tells it from a path a system using backslashes wrote: the
// names stay as they are there.
#ifdef _WIN32
constexpr bool kBackslashSeparatesFolders = true;
#else
constexpr bool kBackslashSeparatesFolders = false;
#endif

// The outcome of adding a tree with portable paths: done, or a path that
// has no place of its own (a name the split leaves unsafe, or one that
// lands on another entry, which the index would drop).
constexpr int kNotPortable = 1;

int add_tree_with_portable_paths(git_index* index, git_repository* repo, const git_tree* tree, const std::string& prefix) {
  for (std::size_t i = 0; i < git_tree_entrycount(tree); ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(tree, i);
    std::string name = git_tree_entry_name(entry);
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    for (std::size_t from = 0;;) {
      const auto slash = name.find('/', from);
      if (!is_safe_tree_entry_name(std::string_view(name).substr(from, slash - from))) return kNotPortable;
      if (slash == std::string::npos) break;
      from = slash + 1;
    }
    const std::string path = prefix.empty() ? name : fmt::format("{}/{}", prefix, name);
    if (git_tree_entry_filemode(entry) == GIT_FILEMODE_TREE) {
      git_tree* sub = nullptr;
      if (int rc = git_tree_lookup(&sub, repo, git_tree_entry_id(entry)); rc != 0) return rc;
      GitPtr<git_tree> owned(sub);
      if (int rc = add_tree_with_portable_paths(index, repo, sub, path); rc != 0) return rc;
      continue;
    }
    if (path_taken(index, path)) return kNotPortable;
    git_index_entry added{};
    added.path = path.c_str();
    added.mode = git_tree_entry_filemode(entry);
    added.id = *git_tree_entry_id(entry);
    if (int rc = git_index_add(index, &added); rc != 0) return rc;
  }
  return 0;
}

}  // namespace

namespace {

// One substrate commit whose parents are all in `memo` already: its tree
// with portable names, on the parents as rewritten.
std::expected<git_oid, int> rewrite_one(git_repository* repo, const git_oid& id, git_commit* raw, RewriteMemo& memo) {
  std::vector<GitPtr<git_commit>> parents;
  bool parent_changed = false;
  for (unsigned i = 0; i < git_commit_parentcount(raw); ++i) {
    const git_oid rewritten = memo.at(oid_hex(*git_commit_parent_id(raw, i)));
    parent_changed = parent_changed || !git_oid_equal(&rewritten, git_commit_parent_id(raw, i));
    git_commit* parent = nullptr;
    if (int rc = git_commit_lookup(&parent, repo, &rewritten); rc != 0) return std::unexpected(rc);
    parents.emplace_back(parent);
  }
  git_tree* tree_raw = nullptr;
  if (int rc = git_commit_tree(&tree_raw, raw); rc != 0) return std::unexpected(rc);
  GitPtr<git_tree> tree(tree_raw);
  auto has_backslash = tree_has_backslash_names(repo, tree_raw);
  if (!has_backslash) return std::unexpected(has_backslash.error());
  git_oid new_tree = *git_tree_id(tree_raw);
  if (*has_backslash) {
    git_index* index = nullptr;
    if (int rc = git_index_new(&index); rc != 0) return std::unexpected(rc);
    GitPtr<git_index> owned(index);
    // A tree whose names do not split into paths of their own keeps them:
    // a file is never dropped for another.
    const int rc = add_tree_with_portable_paths(index, repo, tree_raw, "");
    if (rc < 0) return std::unexpected(rc);
    if (rc == 0) {
      if (int written = git_index_write_tree_to(&new_tree, index, repo); written != 0) return std::unexpected(written);
    }
  }
  if (git_oid_equal(&new_tree, git_tree_id(tree_raw)) && !parent_changed) return id;
  git_tree* written = nullptr;
  if (int rc = git_tree_lookup(&written, repo, &new_tree); rc != 0) return std::unexpected(rc);
  GitPtr<git_tree> owned_written(written);
  std::vector<const git_commit*> parent_ptrs;
  for (const auto& p : parents) parent_ptrs.push_back(p.get());
  git_oid out{};
  if (int rc = git_commit_create(&out, repo, nullptr, git_commit_author(raw), git_commit_committer(raw), nullptr,
                                 git_commit_message(raw), written, parent_ptrs.size(), parent_ptrs.data());
      rc != 0) {
    return std::unexpected(rc);
  }
  return out;
}

}  // namespace

std::expected<git_oid, int> rewrite_commit_portable_paths(git_repository* repo, const git_oid& id, RewriteMemo& memo) {
  // The project's own commits below the session stay as they are.
  const int rc = visit_parents_first(
      repo, id, [&](const git_oid& at) { return memo.contains(oid_hex(at)); }, is_substrate_commit,
      [&](const git_oid& at, git_commit* raw) {
        if (!is_substrate_commit(raw)) {
          memo[oid_hex(at)] = at;
          return 0;
        }
        auto rewritten = rewrite_one(repo, at, raw, memo);
        if (!rewritten) return rewritten.error();
        memo[oid_hex(at)] = *rewritten;
        return 0;
      });
  if (rc != 0) return std::unexpected(rc);
  return memo.at(oid_hex(id));
}

WorktreeResult<std::size_t> repair_session_tree_paths(git_repository* bare, std::string_view sid) {
  constexpr std::string_view kLabel = "repair session tree paths";
  if (!kBackslashSeparatesFolders) return 0;
  std::vector<std::string> names;
  for (const auto& glob : {lines_glob(sid), wip_glob(sid)}) {
    git_reference_iterator* raw = nullptr;
    if (int rc = git_reference_iterator_glob_new(&raw, bare, glob.c_str()); rc != 0) {
      return worktree_fail(SubstrateWorktreeError::git(kLabel, sid, rc));
    }
    GitPtr<git_reference_iterator> it(raw);
    const char* name = nullptr;
    while (git_reference_next_name(&name, it.get()) == 0) names.emplace_back(name);
  }
  if (peel_ref_name(bare, published_ref_name(sid))) names.push_back(published_ref_name(sid));
  RewriteMemo memo;
  std::size_t moved = 0;
  for (const auto& name : names) {
    auto old = peel_ref_name(bare, name);
    if (!old) continue;
    auto rewritten = rewrite_commit_portable_paths(bare, *old, memo);
    if (!rewritten) return worktree_fail(SubstrateWorktreeError::git(kLabel, sid, rewritten.error()));
    if (git_oid_equal(&*rewritten, &*old)) continue;
    git_reference* ref = nullptr;
    // Moves only from the commit that was read: a writer meanwhile is kept.
    if (int rc = git_reference_create_matching(&ref, bare, name.c_str(), &*rewritten, 1, &*old,
                                               "substrate: repair non-portable tree paths");
        rc != 0) {
      return worktree_fail(SubstrateWorktreeError::git(kLabel, sid, rc));
    }
    git_reference_free(ref);
    const auto new_payload = peel_ref_name(bare, payload_ref_name(sid, oid_hex(*rewritten)));
    git_oid old_payload{};
    if (!new_payload &&
        git_reference_name_to_id(&old_payload, bare, payload_ref_name(sid, oid_hex(*old)).c_str()) == 0) {
      if (int rc = git_reference_create(&ref, bare, payload_ref_name(sid, oid_hex(*rewritten)).c_str(), &old_payload, 1,
                                        "substrate: copy payload ref for repaired checkpoint");
          rc != 0) {
        return worktree_fail(SubstrateWorktreeError::git(kLabel, sid, rc));
      }
      git_reference_free(ref);
    }
    ++moved;
  }
  if (moved > 0) {
    logging::logger("quaverlin_lib::substrate::worktree")
        ->warn("substrate worktree: repaired {} ref(s) with non-portable git tree paths for session {}", moved, sid);
  }
  return moved;
}

}  // namespace quaverlin::substrate::worktree
