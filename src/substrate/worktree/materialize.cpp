#include "substrate/worktree/materialize.hpp"

#include <fstream>
#include <iterator>
#include <vector>

#include <fcntl.h>

#include <fmt/format.h>

#include "environment/copied_files.hpp"
#include "environment/rebase_state.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "substrate/ids.hpp"
#include "substrate/refs.hpp"
#include "substrate/session_lock.hpp"
#include "substrate/worktree/checkout.hpp"
#include "substrate/worktree/checkpoint_staging.hpp"
#include "substrate/worktree/repair.hpp"
#include "substrate/worktree/staging.hpp"
#include "substrate/zorv/payload_commit.hpp"

namespace quaverlin::substrate::worktree {

namespace fs = std::filesystem;
using environment::GitPtr;
using environment::oid_hex;
using E = SubstrateWorktreeError;

namespace {

constexpr std::string_view kLogTarget = "quaverlin_lib::substrate::worktree";

std::string temp_branch_name(std::string_view sid) { return fmt::format("quaverlin-substrate-worktree/{}", sid); }

void drop_orphaned_temp_branch(git_repository* bare, std::string_view sid) {
  git_reference* ref = nullptr;
  if (git_reference_lookup(&ref, bare, ("refs/heads/" + temp_branch_name(sid)).c_str()) != 0) return;
  GitPtr<git_reference> owned(ref);
  if (int rc = git_reference_delete(ref); rc != 0) {
    logging::logger(kLogTarget)->warn("substrate worktree: failed to drop temp branch {}: {}", temp_branch_name(sid),
                                      environment::git2_error_text(rc));
  }
}

// Logs the sweep of stale temp-branch registrations; its failure is the caller's.
WorktreeResult<void> sweep_temp_admins(const fs::path& bare, std::string_view name, std::string_view what) {
  auto removed = remove_stale_temp_worktree_admins(bare, name);
  if (!removed) return worktree_fail(removed.error());
  if (*removed > 0) {
    logging::logger(kLogTarget)->warn("{} worktree: removed {} stale temp-branch worktree admin entries for session {}",
                                      what, *removed, name);
  }
  return {};
}

struct LineCandidate {
  std::string name;
  git_oid commit;
  git_time_t time;
};

template <class Visit>
WorktreeResult<void> for_each_line(git_repository* bare, std::string_view sid, std::string_view label, Visit visit) {
  git_reference_iterator* raw = nullptr;
  if (int rc = git_reference_iterator_glob_new(&raw, bare, lines_glob(sid).c_str()); rc != 0) {
    return worktree_fail(E::git(label, sid, rc));
  }
  GitPtr<git_reference_iterator> it(raw);
  git_reference* ref = nullptr;
  int rc = 0;
  while ((rc = git_reference_next(&ref, it.get())) != GIT_ITEROVER) {
    if (rc != 0) continue;
    GitPtr<git_reference> owned(ref);
    const std::string name = git_reference_name(ref);
    if (is_wip_update_line_ref(name)) continue;
    git_object* obj = nullptr;
    if (git_reference_peel(&obj, ref, GIT_OBJECT_COMMIT) != 0) continue;
    GitPtr<git_object> commit(obj);
    visit(LineCandidate{name, *git_object_id(obj), git_commit_time(reinterpret_cast<git_commit*>(obj))});
  }
  return {};
}

WorktreeResult<void> hydrate(const fs::path& worktree, const fs::path& bare, std::string_view sid,
                             const git_oid& commit) {
  if (auto r = zorv::hydrate_checkpoint_payload(worktree, bare, sid, oid_hex(commit)); !r) {
    return worktree_fail(E::hydrate(sid, r.error().display()));
  }
  return {};
}

std::optional<git_oid> head_commit_of(git_repository* repo) {
  git_reference* head = nullptr;
  if (git_repository_head(&head, repo) != 0) return std::nullopt;
  GitPtr<git_reference> owned(head);
  git_object* obj = nullptr;
  if (git_reference_peel(&obj, head, GIT_OBJECT_COMMIT) != 0) return std::nullopt;
  GitPtr<git_object> commit(obj);
  return *git_object_id(obj);
}

std::optional<std::string> symbolic_head_target(git_repository* repo) {
  git_reference* head = nullptr;
  if (git_reference_lookup(&head, repo, "HEAD") != 0) return std::nullopt;
  GitPtr<git_reference> owned(head);
  if (git_reference_type(head) != GIT_REFERENCE_SYMBOLIC) return std::nullopt;
  return std::string(git_reference_symbolic_target(head));
}

// The folder in place, when it is the session's worktree on a line whose tip
// is its HEAD commit.
WorktreeResult<bool> reuse_in_place(git_repository* bare, const fs::path& bare_path, const fs::path& path,
                                    std::string_view sid) {
  std::error_code ec;
  if (!fs::exists(path / ".git", ec)) return false;
  auto repo = environment::open_work_tree_at(path);
  if (!repo) return false;
  auto target = symbolic_head_target(repo->get());
  if (!target) return false;
  std::string line;
  if (target->starts_with(lines_prefix(sid))) {
    line = *target;
  } else if (*target == published_ref_name(sid)) {
    auto published = peel_ref_name(bare, published_ref_name(sid));
    if (!published) return false;
    auto found = find_line_at_commit(bare, sid, *published);
    if (!found) return worktree_fail(found.error());
    if (!*found) return false;
    git_reference* ref = nullptr;
    if (int rc = git_reference_symbolic_create(&ref, repo->get(), "HEAD", (*found)->c_str(), 1,
                                               "substrate: repair reusable worktree HEAD to line ref");
        rc != 0) {
      return worktree_fail(E::git("reference_symbolic (reuse HEAD -> line ref)", sid, rc));
    }
    git_reference_free(ref);
    line = **found;
  } else {
    return false;
  }
  auto head = head_commit_of(repo->get());
  if (!head) return worktree_fail(E::git_text("peel existing worktree HEAD", sid, "HEAD does not resolve to a commit"));
  auto tip = peel_ref_name(bare, line);
  if (!tip || !git_oid_equal(&*tip, &*head)) return false;
  drop_orphaned_temp_branch(bare, sid);
  if (auto r = hydrate(path, bare_path, sid, *head); !r) return worktree_fail(r.error());
  return true;
}

// The checkout leaves the whole checkpoint staged; the staging the user had
// when it was taken, kept beside it, comes back as a restore of it gives it
// back. Should that fail, only the staging is lost: the worktree stands.
void give_back_kept_staging(git_repository* bare, git_repository* wt, std::string_view sid, const git_oid& tip) {
  const auto staged = checkpoint_staging(bare, sid, tip);
  if (!staged) return;
  const auto warn = [&](int rc) {
    logging::logger(kLogTarget)->warn("substrate worktree: the staging kept with {} of session {} not given back: {}",
                                      oid_hex(tip), sid, environment::git2_error_text(rc));
  };
  git_index* raw = nullptr;
  if (int rc = git_repository_index(&raw, wt); rc != 0) return warn(rc);
  GitPtr<git_index> index(raw);
  // A handle of its own on the index the checkout wrote: its file times go
  // on to the entries whose content stays, so that git reads no file again.
  git_index* written_raw = nullptr;
  if (int rc = git_index_open(&written_raw, git_index_path(index.get())); rc != 0) return warn(rc);
  GitPtr<git_index> written(written_raw);
  if (int rc = write_user_index(wt, staged->tree, written.get(), staged->intended); rc != 0) return warn(rc);
}

}  // namespace

fs::path session_worktree_dir(const fs::path& root, std::string_view name) { return root / "w" / std::string(name); }

WorktreeResult<std::optional<std::string>> find_line_at_commit(git_repository* bare, std::string_view sid,
                                                               const git_oid& commit) {
  std::optional<std::string> best;
  auto r = for_each_line(bare, sid, "references_glob (lines for published)", [&](const LineCandidate& c) {
    if (git_oid_equal(&c.commit, &commit) && (!best || c.name > *best)) best = c.name;
  });
  if (!r) return worktree_fail(r.error());
  return best;
}

bool worktree_on_session_line(const fs::path& worktree, const std::optional<std::string>& head, std::string_view sid) {
  const std::string prefix = lines_prefix(sid);
  if (head) return head->starts_with(prefix);
  const auto rebasing = environment::stopped_rebase_branch(worktree);
  return rebasing && rebasing->starts_with(prefix);
}

WorktreeResult<std::string> select_session_line(git_repository* bare, std::string_view sid,
                                                const std::optional<std::string>& line_id) {
  if (line_id) {
    const std::string name = line_ref_name(sid, *line_id);
    git_reference* ref = nullptr;
    const int rc = git_reference_lookup(&ref, bare, name.c_str());
    git_reference_free(ref);
    if (rc == 0) return name;
    if (rc == GIT_ENOTFOUND) return worktree_fail(E::no_line_ref(sid, *line_id));
    return worktree_fail(E::git("find_reference (line)", sid, rc));
  }
  git_reference* published = nullptr;
  if (git_reference_lookup(&published, bare, published_ref_name(sid).c_str()) == 0) {
    GitPtr<git_reference> owned(published);
    git_object* obj = nullptr;
    if (int rc = git_reference_peel(&obj, published, GIT_OBJECT_COMMIT); rc != 0) {
      return worktree_fail(E::git("peel published ref to commit", sid, rc));
    }
    GitPtr<git_object> commit(obj);
    auto found = find_line_at_commit(bare, sid, *git_object_id(obj));
    if (!found) return worktree_fail(found.error());
    if (*found) return **found;
    const std::string name = line_ref_name(sid, new_short_sid());
    git_reference* ref = nullptr;
    if (int rc = git_reference_create(&ref, bare, name.c_str(), git_object_id(obj), 0,
                                      "substrate materialize: recover line ref for published checkpoint");
        rc != 0) {
      return worktree_fail(E::git("create recovered line ref for published checkpoint", sid, rc));
    }
    git_reference_free(ref);
    return name;
  }
  std::optional<LineCandidate> best;
  auto r = for_each_line(bare, sid, "references_glob (lines)", [&](const LineCandidate& c) {
    if (!best) {
      best = c;
      return;
    }
    const int by_id = git_oid_cmp(&c.commit, &best->commit);
    if (c.time > best->time || (c.time == best->time && (by_id > 0 || (by_id == 0 && c.name > best->name)))) best = c;
  });
  if (!r) return worktree_fail(r.error());
  if (best) {
    logging::logger(kLogTarget)->warn("substrate session {} has no published ref; falling back to newest line {}",
                                      sid, best->name);
    return best->name;
  }
  git_oid meta{};
  if (git_reference_name_to_id(&meta, bare, meta_ref_name(sid).c_str()) != 0) {
    return worktree_fail(E::no_substrate_refs(sid));
  }
  return worktree_fail(E::no_line_or_published(sid));
}

WorktreeResult<void> quarantine_stale_worktree(const fs::path& path, std::string_view sid) {
  std::error_code ec;
  bool only_git = true;
  for (fs::directory_iterator it(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename() != ".git") only_git = false;
  }
  if (ec) return worktree_fail(E::filesystem("read_dir (stale worktree)", path, ec.message()));
  if (only_git) {
    fs::remove_all(path, ec);
    if (ec) return worktree_fail(E::filesystem("remove_dir_all (stale worktree)", path, ec.message()));
    return {};
  }
  const fs::path aside = path.parent_path() / fmt::format("{}.stale-{}", path.filename().string(), new_short_sid());
  fs::rename(path, aside, ec);
  if (ec) return worktree_fail(E::filesystem("rename (quarantine stale worktree)", path, ec.message()));
  logging::logger(kLogTarget)->warn("substrate worktree: set aside stale worktree of session {} as {}", sid,
                                    aside.string());
  return {};
}

WorktreeResult<fs::path> ensure_session_worktree(const fs::path& bare_path, const fs::path& root, std::string_view sid,
                                                 std::optional<std::string> line_id) {
  const fs::path path = session_worktree_dir(root, sid);
  auto bare = environment::open_repository(bare_path);
  if (!bare) return worktree_fail(E::open_bare_repo(bare_path, bare.error().text()));
  git_oid meta{};
  if (git_reference_name_to_id(&meta, bare->get(), meta_ref_name(sid).c_str()) != 0) {
    return worktree_fail(E::no_substrate_refs(sid));
  }
  auto lock = SessionWriteLock::acquire(environment::git_text(git_repository_commondir(bare->get())), sid);
  if (!lock) return worktree_fail(E::git_text("session write lock", sid, lock.error().text()));
  auto repaired = repair_session_tree_paths(bare->get(), sid);
  if (!repaired) return worktree_fail(repaired.error());
  // A worktree whose line was just moved onto repaired commits shows the old
  // files: it is set aside and built afresh instead of reused.
  if (*repaired == 0) {
    auto reused = reuse_in_place(bare->get(), bare_path, path, sid);
    if (!reused) return worktree_fail(reused.error());
    if (*reused) return path;
  }
  std::error_code ec;
  git_worktree* registered_raw = nullptr;
  if (git_worktree_lookup(&registered_raw, bare->get(), std::string(sid).c_str()) == 0) {
    GitPtr<git_worktree> registered(registered_raw);
    if (*repaired == 0 && git_worktree_validate(registered.get()) == 0 && fs::exists(path, ec)) {
      auto line = select_session_line(bare->get(), sid, line_id);
      if (!line) return worktree_fail(line.error());
      git_repository* wt_raw = nullptr;
      if (int rc = git_repository_open_from_worktree(&wt_raw, registered.get()); rc != 0) {
        return worktree_fail(E::git("open_from_worktree (existing)", sid, rc));
      }
      environment::Repository wt(wt_raw);
      auto head = symbolic_head_target(wt.get());
      // A rebase of the line stopped on conflicts is the user's work in
      // progress: the worktree stands as it is.
      if (!head && worktree_on_session_line(path, head, sid)) return path;
      if (head && head->starts_with(lines_prefix(sid))) {
        drop_orphaned_temp_branch(bare->get(), sid);
        git_oid tip{};
        if (int rc = git_reference_name_to_id(&tip, bare->get(), line->c_str()); rc != 0) {
          return worktree_fail(E::git("refname_to_id (hydrate payload)", sid, rc));
        }
        if (auto r = hydrate(path, bare_path, sid, tip); !r) return worktree_fail(r.error());
        return path;
      }
      logging::logger(kLogTarget)->warn(
          "substrate worktree: existing worktree for session {} has non-substrate HEAD {}; recreating", sid,
          head ? fmt::format("Some(\"{}\")", *head) : std::string("None"));
    }
    git_worktree_prune_options prune = GIT_WORKTREE_PRUNE_OPTIONS_INIT;
    if (int rc = git_worktree_prune(registered.get(), &prune); rc != 0) {
      logging::logger(kLogTarget)->warn("substrate worktree prune({}) failed: {} - continuing with re-add", sid,
                                        environment::git2_error_text(rc));
    }
  }
  fs::create_directories(path.parent_path(), ec);
  if (ec) return worktree_fail(E::filesystem("create_dir_all", path.parent_path(), ec.message()));
  if (fs::exists(fs::symlink_status(path, ec))) {
    if (auto r = quarantine_stale_worktree(path, sid); !r) return worktree_fail(r.error());
  }
  const fs::path admin = bare_path / "worktrees" / std::string(sid);
  if (fs::exists(admin, ec)) {
    fs::remove_all(admin, ec);
    if (ec) return worktree_fail(E::filesystem("remove_dir_all (stale worktree admin)", admin, ec.message()));
  }
  if (auto r = sweep_temp_admins(bare_path, sid, "substrate"); !r) return worktree_fail(r.error());
  drop_orphaned_temp_branch(bare->get(), sid);
  auto line = select_session_line(bare->get(), sid, line_id);
  if (!line) return worktree_fail(line.error());
  auto tip = peel_ref_name(bare->get(), *line);
  if (!tip) return worktree_fail(E::git_text("peel line ref to commit", sid, "line ref does not peel to a commit"));
  git_commit* tip_commit = nullptr;
  if (int rc = git_commit_lookup(&tip_commit, bare->get(), &*tip); rc != 0) {
    return worktree_fail(E::git("peel line ref to commit", sid, rc));
  }
  GitPtr<git_commit> owned_tip(tip_commit);
  git_reference* branch = nullptr;
  if (int rc = git_branch_create(&branch, bare->get(), temp_branch_name(sid).c_str(), tip_commit, 1); rc != 0) {
    return worktree_fail(E::git("create temp worktree branch", sid, rc));
  }
  GitPtr<git_reference> owned_branch(branch);
  git_worktree_add_options options = GIT_WORKTREE_ADD_OPTIONS_INIT;
  options.ref = branch;
  // The files hold the commit's bytes, as every checkout into the worktree
  // writes them: the first capture reads them as they are, and a line
  // ending or keyword the checkout converted would count as the session's
  // change.
  options.checkout_options.disable_filters = 1;
  git_worktree* added_raw = nullptr;
  if (int rc = git_worktree_add(&added_raw, bare->get(), std::string(sid).c_str(), path.c_str(), &options); rc != 0) {
    const std::string error = environment::git2_error_text(rc);
    git_reference_delete(branch);
    return worktree_fail(E::worktree_add(sid, error));
  }
  GitPtr<git_worktree> added(added_raw);
  git_repository* wt_raw = nullptr;
  if (int rc = git_repository_open_from_worktree(&wt_raw, added.get()); rc != 0) {
    return worktree_fail(E::git("open_from_worktree", sid, rc));
  }
  environment::Repository wt(wt_raw);
  git_reference* head = nullptr;
  if (int rc = git_reference_symbolic_create(&head, wt.get(), "HEAD", line->c_str(), 1,
                                             "substrate: attach HEAD to line ref");
      rc != 0) {
    return worktree_fail(E::git("reference_symbolic (HEAD -> line ref)", sid, rc));
  }
  git_reference_free(head);
  owned_branch.reset();
  drop_orphaned_temp_branch(bare->get(), sid);
  give_back_kept_staging(bare->get(), wt.get(), sid, *tip);
  if (auto r = hydrate(path, bare_path, sid, *tip); !r) return worktree_fail(r.error());
  return path;
}

namespace {

bool has_local_edits(git_repository* repo) {
  // Edits are what the index and the files hold beyond HEAD, so this must be
  // asked before the review ref moves HEAD; a staged change is an edit too.
  // The files the program copied in (a stored .env) that HEAD does not hold
  // are not the user's, as the session's status leaves them out.
  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  git_status_list* raw = nullptr;
  if (git_status_list_new(&raw, repo, &options) != 0) return true;
  GitPtr<git_status_list> status(raw);
  const auto copied = environment::copies_head_lacks(repo);
  for (std::size_t i = 0, n = git_status_list_entrycount(raw); i < n; ++i) {
    const git_status_entry* entry = git_status_byindex(raw, i);
    const git_diff_delta* delta = entry->index_to_workdir != nullptr ? entry->index_to_workdir : entry->head_to_index;
    const char* path = delta == nullptr ? nullptr : delta->new_file.path != nullptr ? delta->new_file.path
                                                                                      : delta->old_file.path;
    if (path == nullptr || !copied.contains(std::string_view(path))) return true;
  }
  return false;
}

// A pull request's tree comes from outside: its names are screened, and no
// file is opened through a link. Untracked files are removed unless
// `keep_untracked`: a reused worktree holds none but the program's copies,
// which stay.
WorktreeResult<void> checkout_review_head(git_repository* repo, std::string_view key, bool keep_untracked = false) {
  git_object* tree = nullptr;
  if (int rc = git_revparse_single(&tree, repo, "HEAD^{tree}"); rc != 0) {
    return worktree_fail(E::git("checkout_head (review)", key, rc));
  }
  GitPtr<git_object> owned(tree);
  if (const char* workdir = git_repository_workdir(repo)) {
    if (auto screened = screen_tree_for_worktree(repo, reinterpret_cast<git_tree*>(tree), workdir); !screened) {
      return worktree_fail(E::git_text("checkout_head (review)", key, screened.error()));
    }
  }
  git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
  options.checkout_strategy = GIT_CHECKOUT_FORCE;
  if (!keep_untracked) options.checkout_strategy |= GIT_CHECKOUT_REMOVE_UNTRACKED;
  options.file_open_flags = O_CREAT | O_TRUNC | O_WRONLY | O_NOFOLLOW;
  // The pull request's bytes, unconverted, as a session worktree holds its
  // commits' bytes.
  options.disable_filters = 1;
  if (int rc = git_checkout_head(repo, &options); rc != 0) return worktree_fail(E::git("checkout_head (review)", key, rc));
  return {};
}

// Removes the folders set aside beside the session's worktree `path` as
// "<sid>.stale-<id>" (by quarantine_stale_worktree, or by earlier versions
// for a review worktree with edits): only real folders, never what a link
// there points at.
WorktreeResult<void> remove_set_aside_worktrees(const fs::path& path, std::string_view sid) {
  const std::string prefix = fmt::format("{}.stale-", sid);
  std::error_code ec;
  fs::directory_iterator it(path.parent_path(), ec);
  if (ec) return {};
  std::vector<fs::path> aside;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->path().filename().string().starts_with(prefix)) continue;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    aside.push_back(it->path());
  }
  if (ec) return worktree_fail(E::filesystem("read_dir (set-aside worktrees)", path.parent_path(), ec.message()));
  for (const auto& folder : aside) {
    fs::remove_all(folder, ec);
    if (ec) return worktree_fail(E::filesystem("remove_dir_all (set-aside worktree)", folder, ec.message()));
  }
  return {};
}

}  // namespace

std::string review_ref_name(std::string_view key) { return fmt::format("refs/quaverlin/reviews/{}/at", key); }

namespace {

// The pull request's head the review worktree was last given. The review
// ref moves with every commit made in the worktree; where it stands beyond
// this, those commits are the user's (or the agent's) own.
std::string review_shown_ref_name(std::string_view key) {
  return fmt::format("refs/quaverlin/reviews/{}/shown", key);
}

// Moves the review ref to `head` (`at_moves`), and the record of the pull
// request's head with it when `head` is the pull request's (`shown_moves`).
WorktreeResult<void> set_review_refs(git_repository* bare, std::string_view key, const git_oid& head, bool at_moves,
                                     bool shown_moves) {
  std::vector<std::string> names;
  if (at_moves) names.push_back(review_ref_name(key));
  if (shown_moves) names.push_back(review_shown_ref_name(key));
  for (const std::string& name : names) {
    git_reference* ref = nullptr;
    if (int rc = git_reference_create(&ref, bare, name.c_str(), &head, 1, "quaverlin review: update local PR review ref");
        rc != 0) {
      return worktree_fail(E::git("update review ref", key, rc));
    }
    git_reference_free(ref);
  }
  return {};
}

}  // namespace

WorktreeResult<void> remove_review_ref(const fs::path& bare_path, std::string_view key) {
  auto bare = environment::open_repository(bare_path);
  if (!bare) return worktree_fail(E::open_bare_repo(bare_path, bare.error().text()));
  git_reference* raw = nullptr;
  const std::string name = review_ref_name(key);
  if (int rc = git_reference_lookup(&raw, bare->get(), name.c_str()); rc != 0) {
    if (rc == GIT_ENOTFOUND) return {};
    return worktree_fail(E::git("lookup review ref", key, rc));
  }
  GitPtr<git_reference> ref(raw);
  if (int rc = git_reference_delete(ref.get()); rc != 0) return worktree_fail(E::git("delete review ref", key, rc));
  const std::string shown = review_shown_ref_name(key);
  if (int rc = git_reference_lookup(&raw, bare->get(), shown.c_str()); rc == 0) {
    GitPtr<git_reference> shown_ref(raw);
    if (int deleted = git_reference_delete(shown_ref.get()); deleted != 0) {
      return worktree_fail(E::git("delete review ref", key, deleted));
    }
  }
  return {};
}

WorktreeResult<fs::path> ensure_review_worktree(const fs::path& bare_path, const fs::path& root, std::string_view key,
                                                std::string_view branch) {
  const fs::path path = session_worktree_dir(root, key);
  auto bare = environment::open_repository(bare_path);
  if (!bare) return worktree_fail(E::open_bare_repo(bare_path, bare.error().text()));
  std::optional<git_oid> head;
  if (branch.starts_with("refs/")) {
    // A full ref is the head itself: no other ref of a like name stands in
    // for it (a branch named "origin/x" is not origin's "x").
    head = peel_ref_name(bare->get(), std::string(branch));
    if (!head) {
      return worktree_fail({SubstrateWorktreeError::Kind::review_branch,
                            fmt::format("review worktree {} could not resolve {}", key, branch)});
    }
  } else {
    std::string_view name = branch;
    if (name.size() > 6 && name.starts_with("origin/")) name.remove_prefix(7);
    const std::string candidates[] = {fmt::format("refs/remotes/origin/{}", name), fmt::format("refs/heads/{}", name)};
    for (const auto& candidate : candidates) {
      if ((head = peel_ref_name(bare->get(), candidate))) break;
    }
    if (!head) {
      return worktree_fail({SubstrateWorktreeError::Kind::review_branch,
                            fmt::format("review worktree {} could not resolve branch {}; tried {}, {}", key, branch,
                                        candidates[0], candidates[1])});
    }
  }
  const std::string review_ref = review_ref_name(key);
  const auto has_changes = [] {
    return worktree_fail({SubstrateWorktreeError::Kind::review_branch,
                          "The review worktree of this pull request has changes: discard them or open the pull "
                          "request in a full session"});
  };
  // Commits made in the worktree move the review ref beyond the pull
  // request's head it was given (worktrees of earlier versions have no
  // record of that head: their review ref stands for it). They are kept in
  // the bare repository, folder or not: a refresh to another head of the
  // pull request would drop them, at the head it was given the worktree
  // stays on them. Built again at the review ref itself (a restore), the
  // worktree shows what it showed, and the record stays as it is.
  const auto at = peel_ref_name(bare->get(), review_ref);
  const auto given = peel_ref_name(bare->get(), review_shown_ref_name(key));
  const bool own_commits = given && at && !git_oid_equal(&*given, &*at);
  bool shown_moves = branch != review_ref;
  if (own_commits && shown_moves && !git_oid_equal(&*head, &*at)) {
    if (!git_oid_equal(&*head, &*given)) return has_changes();
    head = at;
    shown_moves = false;
  }
  std::error_code ec;
  // The review worktree is refreshed in place while nothing in it differs
  // from the head it shows. Edits of the user's stay where they are, with
  // the ref they stand on (the agent may still be working in the folder): at
  // the same head there is nothing to refresh, at another the call fails.
  std::optional<environment::Repository> reusable;
  if (fs::exists(path / ".git", ec)) {
    if (auto existing = environment::open_repository(path)) {
      if (symbolic_head_target(existing->get()) == review_ref) {
        if (own_commits || has_local_edits(existing->get())) {
          if (!at || !git_oid_equal(&*at, &*head)) return has_changes();
          // The pull request's head came to hold the commits: none is the
          // user's own any more.
          if (own_commits && shown_moves) {
            if (auto r = set_review_refs(bare->get(), key, *head, false, true); !r) return worktree_fail(r.error());
          }
          return path;
        }
        reusable = std::move(*existing);
      }
    }
  }
  if (auto r = set_review_refs(bare->get(), key, *head, true, shown_moves); !r) return worktree_fail(r.error());
  if (reusable) {
    if (auto r = checkout_review_head(reusable->get(), key, true); !r) return worktree_fail(r.error());
    drop_orphaned_temp_branch(bare->get(), key);
    return path;
  }
  git_worktree* registered_raw = nullptr;
  if (git_worktree_lookup(&registered_raw, bare->get(), std::string(key).c_str()) == 0) {
    GitPtr<git_worktree> registered(registered_raw);
    git_worktree_prune_options prune = GIT_WORKTREE_PRUNE_OPTIONS_INIT;
    if (int rc = git_worktree_prune(registered.get(), &prune); rc != 0) {
      logging::logger(kLogTarget)->warn("review worktree prune({}) failed: {} - continuing with re-add", key,
                                        environment::git2_error_text(rc));
    }
  }
  fs::create_directories(path.parent_path(), ec);
  if (ec) return worktree_fail(E::filesystem("create_dir_all", path.parent_path(), ec.message()));
  if (fs::exists(fs::symlink_status(path, ec))) {
    if (auto r = quarantine_stale_worktree(path, key); !r) return worktree_fail(r.error());
  }
  const fs::path admin = bare_path / "worktrees" / std::string(key);
  if (fs::exists(admin, ec)) {
    fs::remove_all(admin, ec);
    if (ec) return worktree_fail(E::filesystem("remove_dir_all (stale review worktree admin)", admin, ec.message()));
  }
  if (auto r = sweep_temp_admins(bare_path, key, "review"); !r) return worktree_fail(r.error());
  drop_orphaned_temp_branch(bare->get(), key);
  git_commit* commit = nullptr;
  if (int rc = git_commit_lookup(&commit, bare->get(), &*head); rc != 0) return worktree_fail(E::git("find review commit", key, rc));
  GitPtr<git_commit> owned_commit(commit);
  git_reference* branch_ref = nullptr;
  if (int rc = git_branch_create(&branch_ref, bare->get(), temp_branch_name(key).c_str(), commit, 1); rc != 0) {
    return worktree_fail(E::git("create temp review worktree branch", key, rc));
  }
  GitPtr<git_reference> owned_branch(branch_ref);
  git_worktree_add_options options = GIT_WORKTREE_ADD_OPTIONS_INIT;
  options.ref = branch_ref;
  options.checkout_options.disable_filters = 1;  // the commit's bytes, as checkout_review_head writes them
  git_worktree* added_raw = nullptr;
  if (int rc = git_worktree_add(&added_raw, bare->get(), std::string(key).c_str(), path.c_str(), &options); rc != 0) {
    const std::string error = environment::git2_error_text(rc);
    git_reference_delete(branch_ref);
    return worktree_fail(E::worktree_add(key, error));
  }
  GitPtr<git_worktree> added(added_raw);
  git_repository* wt_raw = nullptr;
  if (int rc = git_repository_open_from_worktree(&wt_raw, added.get()); rc != 0) {
    return worktree_fail(E::git("open_from_worktree (review)", key, rc));
  }
  environment::Repository wt(wt_raw);
  git_reference* attached = nullptr;
  if (int rc = git_reference_symbolic_create(&attached, wt.get(), "HEAD", review_ref.c_str(), 1,
                                             "quaverlin review: attach HEAD");
      rc != 0) {
    return worktree_fail(E::git("reference_symbolic (HEAD -> review ref)", key, rc));
  }
  git_reference_free(attached);
  if (auto r = checkout_review_head(wt.get(), key); !r) return worktree_fail(r.error());
  owned_branch.reset();
  drop_orphaned_temp_branch(bare->get(), key);
  return path;
}

WorktreeResult<void> remove_session_worktree(const fs::path& bare, const fs::path& root, std::string_view sid) {
  auto repo = environment::open_repository(bare);
  // A checkpoint or a restore under way ends first: files removed under it
  // would be committed as deleted, or written into a folder that is gone.
  std::optional<SessionWriteLock> lock;
  if (repo) {
    auto taken = SessionWriteLock::acquire(environment::git_text(git_repository_commondir(repo->get())), sid);
    if (!taken) return worktree_fail(E::git_text("session write lock", sid, taken.error().text()));
    lock.emplace(std::move(*taken));
  }
  const fs::path path = session_worktree_dir(root, sid);
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return worktree_fail(E::filesystem("remove_dir_all (session worktree)", path, ec.message()));
  if (auto r = remove_set_aside_worktrees(path, sid); !r) return worktree_fail(r.error());
  const fs::path admin = bare / "worktrees" / std::string(sid);
  fs::remove_all(admin, ec);
  if (ec) return worktree_fail(E::filesystem("remove_dir_all (worktree admin)", admin, ec.message()));
  if (auto r = remove_stale_temp_worktree_admins(bare, sid); !r) return worktree_fail(r.error());
  if (!repo) return worktree_fail(E::open_bare_repo(bare, repo.error().text()));
  drop_orphaned_temp_branch(repo->get(), sid);
  return {};
}

WorktreeResult<std::size_t> remove_stale_temp_worktree_admins(const fs::path& bare, std::string_view name) {
  std::error_code ec;
  fs::directory_iterator it(bare / "worktrees", ec);
  if (ec) return std::size_t{0};
  const std::string expected = "ref: refs/heads/" + temp_branch_name(name);
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    std::ifstream in(it->path() / "HEAD", std::ios::binary);
    if (!in) continue;
    std::string head((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto first = head.find_first_not_of(" \t\r\n");
    const auto last = head.find_last_not_of(" \t\r\n");
    if (first == std::string::npos || head.substr(first, last - first + 1) != expected) continue;
    fs::remove_all(it->path(), type_ec);
    if (type_ec) {
      return worktree_fail(E::filesystem("remove_dir_all (stale temp worktree admin)", it->path(), type_ec.message()));
    }
    ++removed;
  }
  return removed;
}

}  // namespace quaverlin::substrate::worktree
