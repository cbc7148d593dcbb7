/*
 * Gives a converted session its refs in the bare repository and answers which commit the session
 * stands on. create_native_session_refs chooses a start commit, points the line ref and, for an
 * existing branch, the published ref at it, then writes the meta commit and its ref, and pushes if
 * asked. Local ref updates go through set_ref_checked, which may remove a leftover lock file and
 * try once more. That removal depends on g_run_start, which is shared by the whole process and set
 * only between hold_run_lock_since and release_run_lock.
 */
#include "migration/session_refs.hpp"

#include <set>
#include <system_error>

#include "environment/repository.hpp"
#include "migration/commit_format.hpp"
#include "migration/protected_branch.hpp"
#include "migration/repo_paths.hpp"
#include "substrate/refs.hpp"

namespace quaverlin::migration {
namespace {

using environment::GitPtr;

AppError library_error(int rc) { return AppError::git(environment::git2_error_text(rc)); }

Result<environment::Repository> open_bare(const std::filesystem::path& bare) {
  auto repo = environment::open_repository(bare);
  if (!repo) return fail(AppError::git("open bare repo " + bare.string() + ": " + repo.error().text()));
  return repo;
}

std::string hex(const git_oid& oid) {
  char buffer[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(buffer, sizeof buffer, &oid);
  return buffer;
}

}  // namespace

// Symbolic refs are followed to their commit. Every failure gives an empty result, so callers
// cannot tell a missing ref from an unreadable one.
std::optional<git_oid> resolve_ref(git_repository* repo, const std::string& name) {
  git_oid oid;
  if (git_reference_name_to_id(&oid, repo, name.c_str()) != 0) return std::nullopt;
  return oid;
}

namespace {

// Empty while no run lock is held; clear_stale_lock_file then refuses to delete anything.
std::optional<std::filesystem::file_time_type> g_run_start;

Result<void> set_ref_once(git_repository* repo, const std::string& name, const git_oid& target,
                          const std::string& log_message, int& rc_out);

}  // namespace

void hold_run_lock_since(std::filesystem::file_time_type start) { g_run_start = start; }
void release_run_lock() { g_run_start.reset(); }

// Removes a lock file only if it was last written before this run took its lock, and returns true
// only when the file is really gone. With a start of 10:00, a lock from 09:58 is removed, while
// one from 10:00 or later is kept because a live process may own it. Any doubt or file system
// error answers false.
bool clear_stale_lock_file(const std::filesystem::path& repository, const std::filesystem::path& relative) {
  if (!g_run_start || relative.empty() || relative.is_absolute()) return false;
  // A ".." part could lead out of the repository, so such a path is refused before the disk is
  // touched.
  for (const auto& part : relative) {
    if (part == "..") return false;
  }
  std::error_code ec;
  // The lock's folder must be the repository's own: through a folder that
  // is a link, the file would be someone else's.
  auto expected = std::filesystem::canonical(repository, ec);
  if (ec) return false;
  if (relative.has_parent_path()) expected /= relative.parent_path();
  const auto lock = repository / relative;
  if (std::filesystem::canonical(lock.parent_path(), ec) != expected || ec) return false;
  // The lock itself is not followed either: a link or folder with that name is no regular file and
  // stays.
  const auto status = std::filesystem::symlink_status(lock, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return false;
  const auto written = std::filesystem::last_write_time(lock, ec);
  if (ec || written >= *g_run_start) return false;
  return std::filesystem::remove(lock, ec) && !ec;
}

// Only the tool's own namespace qualifies; locks on branches or other refs may belong to other Git
// programs. For "refs/quaverlin/a" the file is "refs/quaverlin/a.lock" below the repository's
// folder.
bool clear_stale_ref_lock(git_repository* repo, const std::string& name) {
  if (!name.starts_with("refs/quaverlin/")) return false;
  return clear_stale_lock_file(git_repository_path(repo), name + ".lock");
}

// Retries once, and only when the ref was locked and the stale lock could be removed. Other
// errors, and a second failure, go back to the caller.
Result<void> set_ref_checked(git_repository* repo, const std::string& name, const git_oid& target,
                             const std::string& log_message) {
  int rc = 0;
  auto done = set_ref_once(repo, name, target, log_message, rc);
  if (!done && rc == GIT_ELOCKED && clear_stale_ref_lock(repo, name)) {
    done = set_ref_once(repo, name, target, log_message, rc);
  }
  return done;
}

namespace {

// One attempt to point the ref at target, guarded against changes made by others between the
// lookup and the write. rc_out is set only on failure, so that set_ref_checked can recognise
// GIT_ELOCKED.
Result<void> set_ref_once(git_repository* repo, const std::string& name, const git_oid& target,
                          const std::string& log_message, int& rc_out) {
  git_reference* raw = nullptr;
  int rc = git_reference_lookup(&raw, repo, name.c_str());
  if (rc == 0) {
    GitPtr<git_reference> current(raw);
    const git_oid* now = git_reference_target(current.get());
    // Already there: nothing is written, which lets a repeated conversion pass over refs that an
    // interrupted one had set.
    if (now != nullptr && git_oid_equal(now, &target)) return {};
    git_reference* updated = nullptr;
    if (now != nullptr) {
      // The force flag permits replacing the existing ref, while passing the old id makes the
      // write fail if the ref has moved since the lookup.
      rc = git_reference_create_matching(&updated, repo, name.c_str(), &target, 1, now, log_message.c_str());
    } else {
      // A symbolic ref has no id of its own to compare with, so it is replaced without that check.
      rc = git_reference_create(&updated, repo, name.c_str(), &target, 1, log_message.c_str());
    }
    if (rc != 0) {
      rc_out = rc;
      return fail(library_error(rc));
    }
    git_reference_free(updated);
    return {};
  }
  // Only a missing ref may be created below; any other lookup error is reported instead of being
  // taken for absence.
  if (rc != GIT_ENOTFOUND) {
    rc_out = rc;
    return fail(library_error(rc));
  }
  git_reference* created = nullptr;
  // Not forced: a ref that appeared meanwhile fails the write.
  if (rc = git_reference_create(&created, repo, name.c_str(), &target, 0, log_message.c_str()); rc != 0) {
    rc_out = rc;
    return fail(library_error(rc));
  }
  git_reference_free(created);
  return {};
}

}  // namespace

// Stores the meta document as a commit without parents, signed with a name built from
// meta.migrated_by. No ref points to the commit yet; the caller has to set one.
Result<git_oid> write_meta_commit(git_repository* repo, const substrate::SessionMeta& meta,
                                  const std::string& message) {
  const std::string text = substrate::session_meta_json(meta);
  auto signature = signature_now(migration_signature_name({meta.migrated_by}));
  if (!signature) return fail(signature.error());
  substrate::DocumentCommit document{signature->get(), message, {nullptr, nullptr}, 0};
  git_oid commit{};
  std::string_view step;
  if (int rc = substrate::write_document_commit(repo, "meta.json", text, document, commit, step); rc != 0) {
    return fail(AppError::git(std::string(step) + ": " + environment::git2_error_text(rc)));
  }
  return commit;
}

// Writes a corrected meta document as a new commit on top of the current one, so the earlier
// version stays in the ref's history. The ref moves only after the commit exists.
Result<void> repair_session_meta(const std::filesystem::path& bare, const std::string& sid,
                                 const substrate::SessionMeta& meta, const std::string& message) {
  auto repo = open_bare(bare);
  if (!repo) return fail(repo.error());
  auto signature = substrate::repository_signature(repo->get());
  if (!signature) return fail(AppError::git("no signature could be built"));
  const auto ref = substrate::meta_ref_name(sid);
  GitPtr<git_commit> parent;
  // If there is no meta ref, or its commit cannot be read, the parent stays null and the repair
  // starts a new history with a parent count of 0.
  if (auto previous = resolve_ref(repo->get(), ref)) {
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repo->get(), &*previous) == 0) parent.reset(raw);
  }
  substrate::DocumentCommit document{signature.get(), message, {parent.get(), nullptr}, parent ? 1u : 0u};
  git_oid commit{};
  std::string_view step;
  if (int rc = substrate::write_document_commit(repo->get(), "meta.json", substrate::session_meta_json(meta), document,
                                                commit, step);
      rc != 0) {
    return fail(AppError::git(std::string(step) + ": " + environment::git2_error_text(rc)));
  }
  return set_ref_checked(repo->get(), ref, commit, "quaverlin-migrate: repair meta");
}

// Prefers the local branch to the copy last fetched from origin. A blank name gives no tip.
std::optional<git_oid> branch_tip(git_repository* repo, std::string_view branch) {
  const std::string name(trim_text(branch));
  if (name.empty()) return std::nullopt;
  if (auto tip = resolve_ref(repo, "refs/heads/" + name)) return tip;
  return resolve_ref(repo, "refs/remotes/origin/" + name);
}

// Also false when the repository cannot be opened.
bool session_branch_exists(const std::filesystem::path& bare, std::string_view branch) {
  auto repo = open_bare(bare);
  return repo && branch_tip(repo->get(), branch).has_value();
}

// Converts one session, or only pushes its refs when an earlier run has already converted it.
// Errors before the meta ref is written leave the session unconverted, and a later call goes
// through all steps again. A failed push is no error: the result is "migrated" with the reason in
// waiting.
Result<SessionMigrationResult> create_native_session_refs(const std::filesystem::path& bare, const std::string& sid,
                                                          const SessionStartPoint& start,
                                                          const substrate::SessionMeta& meta, bool push,
                                                          const std::optional<GitProviderAuth>& auth) {
  auto repo = open_bare(bare);
  if (!repo) return fail(repo.error());
  const auto meta_ref = substrate::meta_ref_name(sid);
  // The meta ref is written last, so finding it means the other refs were written too. Start point
  // and meta are then ignored, and nothing is converted twice.
  if (resolve_ref(repo->get(), meta_ref)) {
    if (!push) return SessionMigrationResult{"skipped", "already migrated (local meta ref exists)"};
    if (!auth) return fail(AppError::invalid_operation("--push requested but no Git provider auth available"));
    auto pushed = push_session_refs_to_origin(repo->get(), sid, *auth);
    if (!pushed) {
      return SessionMigrationResult{"migrated", "already had local refs", push_failed_waiting(pushed.error().text())};
    }
    return SessionMigrationResult{
        "migrated", "already had local refs; pushed " + std::to_string(*pushed) + " existing ref(s) to origin"};
  }
  std::optional<git_oid> tip;
  // Only a session that starts from an existing branch gets a published ref; one that starts from
  // a base has nothing published.
  const bool published = std::holds_alternative<ExistingBranch>(start);
  if (const auto* branch = std::get_if<ExistingBranch>(&start)) {
    const std::string local = "refs/heads/" + branch->branch;
    const std::string remote = "refs/remotes/origin/" + branch->branch;
    tip = resolve_ref(repo->get(), local);
    if (!tip) tip = resolve_ref(repo->get(), remote);
    if (!tip) {
      return fail(AppError::not_found("branch '" + branch->branch + "' not found in bare repo (neither " + local +
                                      " nor " + remote + ")"));
    }
  } else {
    const auto& base = std::get<BaseBranch>(start);
    // The base is looked for in three steps: the session's own branch, then the remembered commit,
    // then well-known branch names. Each step runs only if those before it found nothing.
    if (base.own_branch) tip = branch_tip(repo->get(), *base.own_branch);
    if (!tip && base.remembered_oid) {
      git_oid oid;
      // A malformed id is an error, but a well-formed one whose commit is not in this repository
      // falls through to the branch names.
      if (int rc = git_oid_fromstr(&oid, base.remembered_oid->c_str()); rc != 0) {
        return fail(AppError::git("invalid remembered base oid " + *base.remembered_oid + ": " +
                                  environment::git2_error_text(rc)));
      }
      git_commit* commit = nullptr;
      if (git_commit_lookup(&commit, repo->get(), &oid) == 0) {
        git_commit_free(commit);
        tip = oid;
      }
    }
    if (!tip) {
      std::vector<std::string> candidates;
      if (base.preferred && !is_blank(*base.preferred)) candidates.emplace_back(trim_text(*base.preferred));
      // With "main" preferred the order is main, develop, dev, master; the check keeps a name from
      // being tried twice.
      for (const char* name : {"develop", "dev", "main", "master"}) {
        if (std::find(candidates.begin(), candidates.end(), name) == candidates.end()) candidates.emplace_back(name);
      }
      std::string tried;
      for (const auto& candidate : candidates) {
        for (const std::string prefix : {"refs/heads/", "refs/remotes/origin/"}) {
          const std::string name = prefix + candidate;
          if (!tried.empty()) tried += ", ";
          tried += name;
          // The inner loop goes on after a hit, so this test keeps origin's copy from replacing
          // the local branch.
          if (!tip) tip = resolve_ref(repo->get(), name);
        }
        if (tip) break;
      }
      if (!tip) return fail(AppError::not_found("no base branch found in bare repo (tried " + tried + ")"));
    }
  }
  // Line and published refs first, the meta ref last: its presence marks a
  // finished conversion.
  const auto line_ref = substrate::line_ref_name(sid, sid);
  // Should a later step fail, this ref stays behind without a meta ref; the next attempt sets it
  // again or finds it already in place.
  if (auto done = set_ref_checked(repo->get(), line_ref, *tip, "quaverlin-migrate: create line ref"); !done) {
    return fail(done.error());
  }
  // The meta ref is listed before it exists. That is fine because the list is used only after the
  // ref has been set, for the count and the push.
  std::vector<std::string> written = {meta_ref, line_ref};
  if (published) {
    const auto name = substrate::published_ref_name(sid);
    if (auto done = set_ref_checked(repo->get(), name, *tip, "quaverlin-migrate: create published ref"); !done) {
      return fail(done.error());
    }
    written.push_back(name);
  }
  std::string message = "session meta (migrated from " + meta.session_id.value_or("(native)") +
                        ")\n\nshort_sid: " + meta.short_sid + "\nlegacy_uuid: " + meta.session_id.value_or("(native)");
  auto commit = write_meta_commit(repo->get(), meta, message);
  if (!commit) return fail(commit.error());
  if (auto done = set_ref_checked(repo->get(), meta_ref, *commit, "quaverlin-migrate: create meta"); !done) {
    return fail(done.error());
  }
  // The count is 2, or 3 with a published ref, and the tip is cut to its first 10 hex digits.
  std::string detail =
      "local refs created (" + std::to_string(written.size()) + ") | tip=" + hex(*tip).substr(0, 10);
  // A push origin refuses leaves the refs written; it waits for a later run.
  std::optional<std::string> waiting;
  if (push) {
    if (!auth) return fail(AppError::invalid_operation("--push requested but no Git provider auth available"));
    if (auto pushed = push_refs_to_origin(repo->get(), written, *auth); !pushed) {
      waiting = push_failed_waiting(pushed.error().text());
    } else {
      detail += " + pushed to origin";
    }
  }
  return SessionMigrationResult{"migrated", detail, std::move(waiting)};
}

// An empty value means that the session has no published ref; an error means that the repository
// could not be opened.
Result<std::optional<std::string>> published_checkpoint_oid(const std::filesystem::path& bare,
                                                            const std::string& sid) {
  auto repo = open_bare(bare);
  if (!repo) return fail(repo.error());
  if (auto oid = resolve_ref(repo->get(), substrate::published_ref_name(sid))) {
    return std::optional<std::string>(hex(*oid));
  }
  return std::optional<std::string>{};
}

// Takes the first source that gives an answer: the worktree's HEAD, the one commit that all line
// refs share, then the published ref. An empty value means that none of them did.
Result<std::optional<std::string>> current_checkpoint_oid(const std::filesystem::path& bare,
                                                          const std::filesystem::path& home, const std::string& sid) {
  const auto worktree = home / "w" / sid;
  std::error_code ec;
  if (std::filesystem::is_directory(worktree, ec)) {
    // A worktree that cannot be opened, or whose HEAD has no commit, is passed over and the bare
    // repository decides.
    if (auto repo = environment::open_repository(worktree)) {
      if (auto head = resolve_ref(repo->get(), "HEAD")) return std::optional<std::string>(hex(*head));
    }
  }
  auto repo = open_bare(bare);
  if (!repo) return fail(repo.error());
  auto names = list_refs_matching(repo->get(), substrate::lines_glob(sid));
  if (!names) return fail(names.error());
  // Being a set, it counts distinct commits, not refs. Three lines at A, A and A give one tip and
  // an answer; A, A and B give two, which is ambiguous, so the published ref is asked instead.
  std::set<std::string> tips;
  for (const auto& name : *names) {
    if (auto oid = resolve_ref(repo->get(), name)) tips.insert(hex(*oid));
  }
  if (tips.size() == 1) return std::optional<std::string>(*tips.begin());
  if (auto oid = resolve_ref(repo->get(), substrate::published_ref_name(sid))) {
    return std::optional<std::string>(hex(*oid));
  }
  return std::optional<std::string>{};
}

}  // namespace quaverlin::migration
