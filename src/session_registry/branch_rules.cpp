#include "session_registry/branch_rules.hpp"

#include <git2.h>

#include "environment/git_library.hpp"
#include "environment/repo_refs.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "session_registry/session_branch_names.hpp"
#include "session_registry/session_visibility.hpp"
#include "substrate/ids.hpp"
#include "substrate/refs.hpp"
#include "substrate/session_create.hpp"
#include "substrate/session_lock.hpp"

namespace quaverlin::session_registry {

namespace {

auto log() { return logging::logger("quaverlin_lib::acp::session::branches"); }

Result<void> refuse(std::string message) { return fail(AppError::invalid_operation(std::move(message))); }

// A session moved onto a branch origin has publishes onward from the newest
// commit of origin's branch that its new line holds (origin's tip, or the
// line's start when the local branch is behind it): commits origin has
// beyond it read as outside ones, offered to import, never pushed over. A
// session that published before keeps its record. Best effort: without it
// the first publish is refused as one over outside commits.
void seed_published_from_origin(git_repository* repo, std::string_view sid, const std::string& branch,
                                const git_oid& line_start) {
  const auto remote = environment::remote_branch_oid(repo, branch);
  if (!remote) return;
  git_oid seed{};
  int rc = git_merge_base(&seed, repo, &line_start, &*remote);
  // Histories with nothing in common: nothing of origin's is held.
  if (rc == 0) rc = substrate::seed_published_ref(repo, sid, seed, false, "session: switch to branch");
  if (rc != 0 && rc != GIT_ENOTFOUND && rc != GIT_EEXISTS) {
    log()->warn("session {}: no published ref for branch '{}': {}", sid, branch, environment::git2_error_text(rc));
  }
  git_error_clear();
}

}  // namespace

Result<void> validate_branch_name(std::string_view name) {
  if (name.empty()) return refuse("Branch name cannot be empty");
  // git stops reading a name at a NUL byte: "main" and a NUL would pass every
  // comparison with "main" here and still be "main" to git.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return refuse("Branch name cannot contain control characters");
  }
  if (name.find(' ') != std::string_view::npos) return refuse("Branch name cannot contain spaces");
  if (name.find("..") != std::string_view::npos) return refuse("Branch name cannot contain '..'");
  if (name.find("//") != std::string_view::npos) return refuse("Branch name cannot contain '//'");
  for (char c : std::string_view("~^:?*[]\\")) {
    if (name.find(c) != std::string_view::npos) return refuse(std::string("Branch name cannot contain '") + c + "'");
  }
  if (name.front() == '/' || name.back() == '/') return refuse("Branch name cannot start or end with '/'");
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto end = name.find('/', start);
    const std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.starts_with('.')) return refuse("Path component cannot start with '.'");
    if (part.ends_with(".lock")) return refuse("Path component cannot end with '.lock'");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (name.find("@{") != std::string_view::npos) return refuse("Branch name cannot contain '@{'");
  if (name == "@") return refuse("Branch name cannot be '@'");
  return {};
}

SessionBranchRule::SessionBranchRule(const db::DbHandle& db, const db::Project& project, std::string_view session_id)
    : project_path_(project.path),
      protected_(project_protected_branches(project.path)),
      held_(project_session_branch_names(db, project, session_id)) {}

Result<void> SessionBranchRule::check(const std::string& branch) const {
  if (auto valid = validate_branch_name(branch); !valid) return valid;
  // The project's refusal (validate_session_branch_name) can only be of a
  // name git cannot hold, one the program keeps its records on or one of
  // the protected branches: asked, for its words, only of such a name, so
  // that a list of branches reads the project's branches once, not once a
  // name.
  if (!environment::check_branch_name(branch) || environment::is_hidden_branch(branch) ||
      is_protected_branch(protected_, branch)) {
    if (auto allowed = validate_session_branch_name(project_path_, branch); !allowed) return allowed;
  }
  // One session per branch: two on one name would publish over each other.
  if (held_.contains(branch)) return refuse("Branch '" + branch + "' is already used by another session");
  return {};
}

bool SessionBranchRule::admits(const std::string& branch) const { return check(branch).has_value(); }

Result<void> switch_worktree_branch(const std::filesystem::path& worktree, std::string_view sid,
                                    const std::string& branch) {
  if (auto valid = validate_branch_name(branch); !valid) return valid;
  // What the agent left in the worktree's git folder is not written through,
  // and a `.git` re-pointed at another session's git folder is refused.
  auto opened = environment::open_work_tree_at(worktree);
  if (!opened) {
    // A refusal, or a link that could not be removed, says so itself.
    const auto code = opened.error().code();
    if (code == error::ErrorCode::invalid_operation || code == error::ErrorCode::io) return fail(opened.error());
    return fail(AppError::git("Failed to open repo at " + worktree.string() + ": " + opened.error().text()));
  }
  environment::Repository repo = std::move(*opened);
  auto lock = substrate::SessionWriteLock::acquire(environment::git_text(git_repository_commondir(repo.get())), sid);
  if (!lock) return fail(lock.error());
  git_oid target{};
  if (git_reference_name_to_id(&target, repo.get(), ("refs/heads/" + branch).c_str()) != 0) {
    git_oid remote{};
    if (git_reference_name_to_id(&remote, repo.get(), ("refs/remotes/origin/" + branch).c_str()) != 0) {
      return fail(AppError::not_found("Branch '" + branch + "' not found locally or on remote"));
    }
    git_commit* commit = nullptr;
    if (int rc = git_commit_lookup(&commit, repo.get(), &remote); rc != 0) {
      return fail(AppError::git("Failed to find remote commit: " + environment::git2_error_text(rc)));
    }
    environment::GitPtr<git_commit> owned(commit);
    git_reference* created = nullptr;
    if (int rc = git_branch_create(&created, repo.get(), branch.c_str(), commit, 0); rc != 0) {
      return fail(AppError::git("Failed to create local branch from remote: " + environment::git2_error_text(rc)));
    }
    git_reference_free(created);
    target = remote;
  }
  // The files first: a checkout that would overwrite uncommitted changes is
  // refused before HEAD or any ref moves.
  git_object* tree = nullptr;
  if (int rc = git_object_lookup(&tree, repo.get(), &target, GIT_OBJECT_COMMIT); rc != 0) {
    return fail(AppError::git("Failed to checkout: " + environment::git2_error_text(rc) +
                              ". You may have uncommitted changes."));
  }
  environment::GitPtr<git_object> owned_tree(tree);
  git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
  options.checkout_strategy = GIT_CHECKOUT_SAFE;
  // The commit's bytes, unconverted, as every checkout into a session's
  // worktree writes them: a checkpoint takes the files as they lie.
  options.disable_filters = 1;
  if (int rc = git_checkout_tree(repo.get(), tree, &options); rc != 0) {
    return fail(AppError::git("Failed to checkout: " + environment::git2_error_text(rc) +
                              ". You may have uncommitted changes."));
  }
  // The session's work stays on a line of its own: a new one at the branch's
  // commit, so every earlier line keeps its history.
  const std::string line = substrate::line_ref_name(sid, substrate::new_short_sid());
  git_reference* ref = nullptr;
  if (int rc = git_reference_create(&ref, repo.get(), line.c_str(), &target, 0, "session: switch to branch");
      rc != 0) {
    return fail(AppError::git("Failed to set HEAD: " + environment::git2_error_text(rc)));
  }
  git_reference_free(ref);
  if (int rc = git_reference_symbolic_create(&ref, repo.get(), "HEAD", line.c_str(), 1, "session: switch to branch");
      rc != 0) {
    return fail(AppError::git("Failed to set HEAD: " + environment::git2_error_text(rc)));
  }
  git_reference_free(ref);
  seed_published_from_origin(repo.get(), sid, branch, target);
  return {};
}

Result<SessionBranchContext> collect_branch_context(const std::filesystem::path& repository,
                                                    std::string_view current, const SessionBranchRule& rule) {
  auto repo = environment::open_repository(repository);
  if (!repo) return fail(AppError::git("Failed to open repo: " + repo.error().display()));
  SessionBranchContext context;
  if (auto local = environment::list_local_branches(repo->get())) {
    for (auto& name : *local) {
      if (name == current || environment::is_hidden_branch(name) || !rule.admits(name)) continue;
      context.local_branches.push_back(std::move(name));
    }
  }
  if (auto remote = environment::list_remote_branches(repo->get())) {
    for (const auto& name : environment::collect_origin_branch_names(std::move(*remote))) {
      if (name != current && !environment::is_hidden_branch(name) && rule.admits(name)) {
        context.remote_branches.push_back(name);
      }
    }
  }
  context.has_remote = environment::has_origin_remote(repo->get());
  return context;
}

}  // namespace quaverlin::session_registry
