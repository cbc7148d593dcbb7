/*
 * Answers where a commit stands relative to session lines and remote branches, using refs and
 * ancestry in the repository. Each public function opens its own handle, so the calls share no
 * state and need no order. The queries turn a failure into nothing, false or an empty set. The
 * sweep is the one that writes: it gathers the commits reachable from lines and archives, then
 * deletes the WIP refs whose base is not among them.
 */
#include "substrate/line_queries.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "substrate/ids.hpp"
#include "substrate/publish/publish_line.hpp"
#include "substrate/refs.hpp"
#include "substrate/worktree/wip.hpp"
#include "substrate/worktree/materialize.hpp"

namespace quaverlin::substrate {

namespace fs = std::filesystem;
using environment::GitPtr;
using environment::oid_hex;

namespace {

// Accepts full-length ids only. git_oid_fromstrn alone would take a prefix such as "abc123" and
// fill the rest with zeros, giving the id of some other object.
std::optional<git_oid> parse(std::string_view hex) {
  git_oid id{};
  if (hex.size() != GIT_OID_HEXSZ || git_oid_fromstrn(&id, hex.data(), hex.size()) != 0) return std::nullopt;
  return id;
}

// False too for an id that names a tree or a blob, since the lookup asks for a commit.
bool commit_exists(git_repository* repo, const git_oid& id) {
  git_commit* c = nullptr;
  if (git_commit_lookup(&c, repo, &id) != 0) return false;
  git_commit_free(c);
  return true;
}

}  // namespace

// Follows the worktree's HEAD to a line ref of this session and on to its tip. A restored capture
// takes precedence; otherwise the tip counts only when its message marks it as a checkpoint.
std::optional<std::string> worktree_current_checkpoint(const fs::path& home, std::string_view session_id) {
  const std::string sid = short_sid_for(session_id);
  auto repo = environment::open_work_tree_at(worktree::session_worktree_dir(home, sid));
  if (!repo) return std::nullopt;
  git_reference* head = nullptr;
  if (git_reference_lookup(&head, repo->get(), "HEAD") != 0) return std::nullopt;
  GitPtr<git_reference> owned(head);
  // A detached HEAD names no line, so there is no current checkpoint to report.
  if (git_reference_type(head) != GIT_REFERENCE_SYMBOLIC) return std::nullopt;
  const std::string target = git_reference_symbolic_target(head);
  // Rejects a HEAD on an ordinary branch or on another session's line.
  if (!target.starts_with(lines_prefix(sid))) return std::nullopt;
  auto tip = peel_ref_name(repo->get(), target);
  if (!tip) return std::nullopt;
  // A capture brought back as uncommitted changes is where the worktree stands.
  if (auto wip = worktree::restored_wip_at(repo->get(), target, *tip)) return wip;
  git_commit* commit = nullptr;
  if (git_commit_lookup(&commit, repo->get(), &*tip) != 0) return std::nullopt;
  GitPtr<git_commit> owned_commit(commit);
  const char* message = git_commit_message(commit);
  // A commit without the kind trailer is no checkpoint, though it sits on the line. A null message
  // is replaced first, as a string cannot be built from one.
  if (!publish::has_kind_trailer(message ? message : "")) return std::nullopt;
  return oid_hex(*tip);
}

bool worktree_line_contains_checkpoint(const fs::path& bare, std::string_view sid, std::string_view checkpoint_hex) {
  const auto checkpoint = parse(checkpoint_hex);
  if (!checkpoint) return false;
  auto repo = environment::open_repository(bare);
  if (!repo) return false;
  auto line = publish::current_line_ref(repo->get(), sid);
  if (!line) return false;
  auto tip = peel_ref_name(repo->get(), *line);
  if (!tip || !commit_exists(repo->get(), *checkpoint)) return false;
  // libgit2 does not count a commit as its own descendant, so the tip is compared separately. On a
  // line A-B-C with tip C, C matches by equality and A by ancestry. Errors come back negative,
  // hence the test for exactly 1.
  return git_oid_equal(&*tip, &*checkpoint) || git_graph_descendant_of(repo->get(), &*tip, &*checkpoint) == 1;
}

// Strict, unlike the line query above: a commit does not descend from itself. An unknown
// commit_hex makes the graph call fail, which also gives false.
bool descends_from(const fs::path& bare, std::string_view ancestor_hex, std::string_view commit_hex) {
  const auto ancestor = parse(ancestor_hex);
  const auto commit = parse(commit_hex);
  if (!ancestor || !commit) return false;
  auto repo = environment::open_repository(bare);
  if (!repo || !commit_exists(repo->get(), *ancestor)) return false;
  return git_graph_descendant_of(repo->get(), &*commit, &*ancestor) == 1;
}

// Matches branch tips only, not branches that merely contain the commit, and returns the first one
// the iteration meets that is not excluded.
std::optional<std::string> find_remote_branches_at_commit(const fs::path& bare, std::string_view commit_hex,
                                                          std::string_view own_branch,
                                                          const std::vector<std::string>& leave_out) {
  const auto commit = parse(commit_hex);
  if (!commit) return std::nullopt;
  auto repo = environment::open_repository(bare);
  if (!repo) return std::nullopt;
  git_reference_iterator* raw = nullptr;
  if (git_reference_iterator_glob_new(&raw, repo->get(), "refs/remotes/origin/*") != 0) return std::nullopt;
  GitPtr<git_reference_iterator> it(raw);
  git_reference* ref = nullptr;
  while (git_reference_next(&ref, it.get()) == 0) {
    GitPtr<git_reference> owned(ref);
    const std::string_view name = git_reference_name(ref);
    // Stands for the remote's default branch and is no branch name of its own.
    if (name == "refs/remotes/origin/HEAD") continue;
    const git_oid* target = git_reference_target(ref);
    // The target is null for a symbolic ref, which has to be ruled out before comparing.
    if (target == nullptr || !git_oid_equal(target, &*commit)) continue;
    // 20 is the length of "refs/remotes/origin/", so "refs/remotes/origin/feature/x" gives
    // "feature/x".
    const std::string branch(name.substr(20));
    if (branch == own_branch || std::find(leave_out.begin(), leave_out.end(), branch) != leave_out.end()) continue;
    return branch;
  }
  return std::nullopt;
}

std::set<std::string> load_substrate_migration_index(const fs::path& bare) {
  std::set<std::string> sids;
  std::error_code ec;
  // A repository that does not exist yet is an ordinary empty result and is not logged, unlike one
  // that fails to open.
  if (!fs::exists(bare, ec)) return sids;
  auto logger = logging::logger("quaverlin_lib::substrate::migration_status");
  auto repo = environment::open_repository(bare);
  if (!repo) {
    logger->warn("substrate migration index: open({}) failed: {}", bare.string(), repo.error().text());
    return sids;
  }
  git_reference_iterator* raw = nullptr;
  if (int rc = git_reference_iterator_glob_new(&raw, repo->get(), "refs/quaverlin/sessions/*/meta"); rc != 0) {
    logger->warn("substrate migration index: references_glob on {} failed: {}", bare.string(),
                 environment::git2_error_text(rc));
    return sids;
  }
  GitPtr<git_reference_iterator> it(raw);
  const char* name = nullptr;
  while (git_reference_next_name(&name, it.get()) == 0) {
    const std::string_view n = name;
    // 42 is the 24 characters of "refs/quaverlin/sessions/", a 13-character short id and the 5 of
    // "/meta". Ids of another length are left out, which keeps the fixed cut right.
    if (n.size() == 42 && n.starts_with(kSessionsPrefix) && n.ends_with("/meta")) sids.emplace(n.substr(24, 13));
  }
  return sids;
}

// Runs in three steps: collect the reachable commits, pick the stale refs, then delete them. With
// a line A-B-C, a capture whose first parent is B is kept, and one based on a commit no line or
// archive reaches is removed.
std::optional<WipSweepReport> sweep_stale_wip_refs(const fs::path& bare, std::string* error) {
  auto fail_with = [&](std::string text) -> std::optional<WipSweepReport> {
    if (error != nullptr) *error = std::move(text);
    return std::nullopt;
  };
  auto repo = environment::open_repository(bare);
  if (!repo) return fail_with(repo.error().text());
  git_repository* r = repo->get();
  git_revwalk* walk_raw = nullptr;
  if (int rc = git_revwalk_new(&walk_raw, r); rc != 0) return fail_with(environment::git2_error_text(rc));
  GitPtr<git_revwalk> walk(walk_raw);
  if (int rc = git_revwalk_sorting(walk.get(), GIT_SORT_TIME); rc != 0) return fail_with(environment::git2_error_text(rc));
  std::size_t pushed = 0;
  // Both patterns feed the same walk, so a base that left its line but is still held by an archive
  // counts as reachable.
  for (const char* glob : {"refs/quaverlin/sessions/*/lines/*", "refs/quaverlin/sessions/*/base-update-archive/*/*"}) {
    git_reference_iterator* raw = nullptr;
    if (int rc = git_reference_iterator_glob_new(&raw, r, glob); rc != 0) return fail_with(environment::git2_error_text(rc));
    GitPtr<git_reference_iterator> it(raw);
    const char* name = nullptr;
    while (git_reference_next_name(&name, it.get()) == 0) {
      if (git_revwalk_push_ref(walk.get(), name) == 0) ++pushed;
    }
  }
  std::unordered_set<std::string> reachable;
  // With no line or archive to start from the set stays empty, and each capture that has a parent
  // is then stale.
  if (pushed > 0) {
    git_oid id{};
    while (git_revwalk_next(&id, walk.get()) == 0) reachable.insert(oid_hex(id));
  }
  git_reference_iterator* raw = nullptr;
  if (int rc = git_reference_iterator_glob_new(&raw, r, "refs/quaverlin/wip/*/*"); rc != 0) {
    return fail_with(environment::git2_error_text(rc));
  }
  WipSweepReport report;
  // Only noted here and deleted once the iterator is released, so the listing does not change
  // while it is read.
  std::vector<std::string> stale;
  {
    GitPtr<git_reference_iterator> it(raw);
    git_reference* ref = nullptr;
    int rc = 0;
    while ((rc = git_reference_next(&ref, it.get())) != GIT_ITEROVER) {
      if (rc != 0) {
        ++report.skipped;
        continue;
      }
      GitPtr<git_reference> owned(ref);
      const git_oid* target = git_reference_target(ref);
      if (target == nullptr) {
        ++report.skipped;
        continue;
      }
      git_commit* commit = nullptr;
      // Without the commit its base cannot be judged, so the ref is kept.
      if (git_commit_lookup(&commit, r, target) != 0) {
        ++report.kept;
        continue;
      }
      GitPtr<git_commit> owned_commit(commit);
      // The first parent is the capture's base. A commit without parents has none to lose and is
      // kept.
      if (git_commit_parentcount(commit) == 0 || reachable.contains(oid_hex(*git_commit_parent_id(commit, 0)))) {
        ++report.kept;
        continue;
      }
      stale.emplace_back(git_reference_name(ref));
    }
  }
  for (const auto& name : stale) {
    // Looked up afresh by name; a ref that has disappeared since the listing is counted as
    // skipped.
    git_reference* ref = nullptr;
    if (git_reference_lookup(&ref, r, name.c_str()) != 0) {
      ++report.skipped;
      continue;
    }
    GitPtr<git_reference> owned(ref);
    // libgit2 refuses the deletion when the ref has moved since this lookup, so a capture
    // rewritten in between stays. One failure does not stop the rest.
    if (int rc = git_reference_delete(ref); rc != 0) {
      logging::logger("quaverlin_lib::substrate::wip_sweep")
          ->warn("substrate wip-sweep: failed to delete {}: {}", name, environment::git2_error_text(rc));
      ++report.skipped;
      continue;
    }
    report.removed.push_back(name);
    // The staging kept beside the capture goes with it.
    const std::string staging = "refs/quaverlin/wip-index/" + name.substr(std::string_view("refs/quaverlin/wip/").size());
    // The staging for refs/quaverlin/wip/a/b lies at refs/quaverlin/wip-index/a/b. It may be
    // absent, and the outcome of its deletion does not enter the report.
    git_reference* kept = nullptr;
    if (git_reference_lookup(&kept, r, staging.c_str()) == 0) {
      GitPtr<git_reference> owned_kept(kept);
      (void)git_reference_delete(kept);
    }
  }
  return report;
}

}  // namespace quaverlin::substrate
