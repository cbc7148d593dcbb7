/*
 * Gives a repository whose HEAD resolves to no commit something to start from, so that code
 * needing a base commit can work. It prefers history that is already there: when a local or origin
 * branch exists, HEAD is moved to one where the choice is clear. Otherwise it builds a root commit
 * straight in the object database, points HEAD's branch and the project's base branches at it, and
 * may push them to origin. Everything is best effort: failures are logged or passed over and
 * nothing is returned, so a caller that needs a commit must look at HEAD again.
 */
#include "projects/initial_commit.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "environment/branch_strategies.hpp"
#include "environment/git_library.hpp"
#include "environment/push.hpp"
#include "environment/remote_deadline.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "projects/config_branch.hpp"
#include "projects/forge_account.hpp"

namespace quaverlin::projects {

namespace {

auto log() { return logging::logger(kProjectLogTarget); }

// Answers the branch HEAD is waiting for, so that the first commit lands where the repository
// already points. Falls back to "main" when HEAD is unreadable, detached or names something
// outside refs/heads/.
std::string head_branch_name(git_repository* repo) {
  git_reference* raw = nullptr;
  // Looks up HEAD itself without following it. Resolving it through git_repository_head would fail
  // here, since the branch it names has no commit yet.
  if (git_reference_lookup(&raw, repo, "HEAD") != 0) return "main";
  environment::GitPtr<git_reference> head(raw);
  if (git_reference_type(head.get()) != GIT_REFERENCE_SYMBOLIC) return "main";
  std::string_view target = git_reference_symbolic_target(head.get());
  // The prefix "refs/heads/" is 11 characters, so a target of just that length has an empty branch
  // name. "refs/heads/feature/x" gives "feature/x". The view points into memory owned by the
  // reference, hence the copy on return.
  if (!target.starts_with("refs/heads/") || target.size() == 11) return "main";
  return std::string(target.substr(11));
}

// Reads the git section of the project configuration, the folder's own first. A configuration
// found there settles it even when it has no git section: origin's copy is then not consulted.
std::optional<project_config::ProjectGitConfig> configured_git_section(const std::filesystem::path& folder,
                                                                        git_repository* repo) {
  auto config = load_project_config(folder);
  if (config && *config) return (*config)->git;
  // Reads the document from origin's fetched ref as a blob, so nothing has to be checked out. A
  // missing, unreadable or undecodable document counts as no configuration.
  auto fetched = environment::read_blob_at_revision(repo, std::string(kOriginConfigRef), std::string(kConfigFile),
                                                    kConfigDocumentLimit);
  if (!fetched || !*fetched) return std::nullopt;
  auto decoded = project_config::decode_project_config(**fetched);
  return decoded ? decoded->git : std::nullopt;
}

// The branches a repository has, local ones and origin's, without the
// configuration branch (which holds no project files) and without origin's
// HEAD.
std::vector<std::string> existing_branches(git_repository* repo) {
  std::vector<std::string> names;
  git_reference_iterator* raw = nullptr;
  if (git_reference_iterator_new(&raw, repo) != 0) return names;
  environment::GitPtr<git_reference_iterator> it(raw);
  const char* name = nullptr;
  while (git_reference_next_name(&name, it.get()) == 0) {
    std::string_view full(name);
    std::string_view branch;
    if (full.starts_with("refs/heads/")) {
      branch = full.substr(11);
    } else if (full.starts_with("refs/remotes/origin/")) {
      // "refs/remotes/origin/" is 20 characters. Tags and the branches of other remotes fall
      // through to the continue below.
      branch = full.substr(20);
    } else {
      continue;
    }
    if (branch.empty() || branch == "HEAD" || branch == kConfigBranch) continue;
    // A branch present both locally and on origin is listed once. Without this, "trunk" and
    // "origin/trunk" would count as two, and the caller's test for a single branch would fail.
    if (std::find(names.begin(), names.end(), branch) == names.end()) names.emplace_back(branch);
  }
  // Sorted so that the caller's warning lists the names in a stable order.
  std::sort(names.begin(), names.end());
  return names;
}

// HEAD names a branch that does not exist (a bare server repository made
// with HEAD "master" into which only "main" was pushed): the repository is
// not empty when it has branches, and HEAD goes to "main", else "master",
// else the only branch. With several others none is guessed. Answers
// whether the repository has a branch.
bool adopt_existing_branch(git_repository* repo, const std::string& where) {
  const auto branches = existing_branches(repo);
  if (branches.empty()) return false;
  std::optional<std::string> chosen;
  for (const char* preferred : {"main", "master"}) {
    if (std::find(branches.begin(), branches.end(), preferred) != branches.end()) {
      chosen = preferred;
      break;
    }
  }
  if (!chosen && branches.size() == 1) chosen = branches.front();
  // Still answers true: the repository has history, and false would make the caller add a root
  // commit unrelated to it. The failure exits below answer true for the same reason.
  if (!chosen) {
    std::string listed;
    for (const auto& b : branches) listed += (listed.empty() ? "" : ", ") + b;
    log()->warn("ensure_repo_has_initial_commit: HEAD of {} names no existing branch and none of its branches ({}) "
                "is main or master; choose the project's base branch",
                where, listed);
    return true;
  }
  // The chosen branch may exist only as origin's remote-tracking one. HEAD needs a local branch,
  // so one is created at the same tip; an existing local branch is left where it is.
  if (!environment::local_branch_exists(repo, *chosen)) {
    git_oid tip{};
    const std::string remote = "refs/remotes/origin/" + *chosen;
    git_commit* raw_commit = nullptr;
    if (git_reference_name_to_id(&tip, repo, remote.c_str()) != 0 || git_commit_lookup(&raw_commit, repo, &tip) != 0) {
      log()->warn("ensure_repo_has_initial_commit: cannot read {} in {}", remote, where);
      return true;
    }
    environment::GitPtr<git_commit> commit(raw_commit);
    git_reference* raw_ref = nullptr;
    if (int rc = git_branch_create(&raw_ref, repo, chosen->c_str(), commit.get(), 0); rc != 0) {
      log()->warn("ensure_repo_has_initial_commit: failed to create branch {} for {}: {}", *chosen, where,
                  environment::git2_error_text(rc));
      return true;
    }
    git_reference_free(raw_ref);
  }
  // Comes after the branch exists, because libgit2 accepts a missing branch here and HEAD would
  // again resolve to nothing.
  if (int rc = git_repository_set_head(repo, ("refs/heads/" + *chosen).c_str()); rc != 0) {
    log()->warn("ensure_repo_has_initial_commit: failed to set HEAD to {} for {}: {}", *chosen, where,
                environment::git2_error_text(rc));
    return true;
  }
  log()->info("ensure_repo_has_initial_commit: HEAD of {} named no existing branch; it now names {}", where, *chosen);
  return true;
}

}  // namespace

// Does nothing when the folder is missing, is not a repository, or already has a commit at HEAD,
// so repeated calls are cheap. The tokens and the stop token matter only for the pushes at the
// end.
void ensure_repo_has_initial_commit(const std::filesystem::path& folder, const environment::ForgeTokenLookup& tokens,
                                    std::stop_token stop, InitialCommitPush push) {
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) return;
  auto opened = environment::open_repository(folder);
  if (!opened) return;
  git_repository* repo = opened->get();
  if (environment::get_head_oid(repo)) return;
  // Only a repository without any branch gets a first commit.
  if (adopt_existing_branch(repo, folder.string())) return;

  const std::string branch = head_branch_name(repo);
  // The project's base branches, read before any branch exists: the
  // configuration branch (the local one, else origin's just fetched) may name
  // them; otherwise nothing can be detected yet and the development branch
  // is "main".
  const auto git_config = configured_git_section(folder, repo);
  // Worked out ahead of the commit but used only after it, to create the extra base branches.
  const auto candidates =
      environment::project_base_branch_candidates(environment::resolve_project_git_branches(nullptr, git_config));
  const auto where = folder.string();
  git_oid blob_id;
  // The commit holds one empty .gitignore. Blob, tree and commit are written as objects, without
  // index or working tree, so this also works in a bare repository. Until the branch is created,
  // an early return leaves at most unreferenced objects, and a later call can start over.
  if (int rc = git_blob_create_from_buffer(&blob_id, repo, "", 0); rc != 0) {
    log()->warn("ensure_repo_has_initial_commit: failed to write blob for {}: {}", where,
                environment::git2_error_text(rc));
    return;
  }
  git_treebuilder* raw_builder = nullptr;
  git_oid tree_id;
  // A null source starts from an empty tree. Each following step runs only while rc is 0, so the
  // one check below reports whichever failed first.
  int rc = git_treebuilder_new(&raw_builder, repo, nullptr);
  environment::GitPtr<git_treebuilder> builder(raw_builder);
  if (rc == 0) rc = git_treebuilder_insert(nullptr, builder.get(), ".gitignore", &blob_id, GIT_FILEMODE_BLOB);
  if (rc == 0) rc = git_treebuilder_write(&tree_id, builder.get());
  if (rc != 0) {
    log()->warn("ensure_repo_has_initial_commit: failed to build tree for {}: {}", where,
                environment::git2_error_text(rc));
    return;
  }
  git_tree* raw_tree = nullptr;
  if (rc = git_tree_lookup(&raw_tree, repo, &tree_id); rc != 0) {
    log()->warn("ensure_repo_has_initial_commit: failed to find tree for {}: {}", where,
                environment::git2_error_text(rc));
    return;
  }
  environment::GitPtr<git_tree> tree(raw_tree);
  auto signature = environment::commit_signature(repo);
  if (!signature) {
    log()->warn("ensure_repo_has_initial_commit: failed to build signature for {}: {}", where,
                signature.error().display());
    return;
  }
  git_oid commit_id;
  // The null reference name means no branch moves yet, and zero parents make this a root commit.
  // The branch is attached separately below.
  if (rc = git_commit_create(&commit_id, repo, nullptr, signature->get(), signature->get(), nullptr,
                             "Initial commit", tree.get(), 0, nullptr);
      rc != 0) {
    log()->warn("ensure_repo_has_initial_commit: commit failed for {}: {}", where, environment::git2_error_text(rc));
    return;
  }
  git_commit* raw_commit = nullptr;
  if (rc = git_commit_lookup(&raw_commit, repo, &commit_id); rc != 0) {
    log()->warn("ensure_repo_has_initial_commit: failed to find commit for {}: {}", where,
                environment::git2_error_text(rc));
    return;
  }
  environment::GitPtr<git_commit> commit(raw_commit);
  git_reference* raw_ref = nullptr;
  if (rc = git_branch_create(&raw_ref, repo, branch.c_str(), commit.get(), 1); rc != 0) {
    log()->warn("ensure_repo_has_initial_commit: failed to create branch {} for {}: {}", branch, where,
                environment::git2_error_text(rc));
    return;
  }
  // Frees only the handle; the branch stays in the repository.
  git_reference_free(raw_ref);
  // Needed when "main" was chosen as the fallback, since HEAD then names something else. A failure
  // is only logged: the commit and its branch exist, so the remaining branches are still handled.
  if (rc = git_repository_set_head(repo, ("refs/heads/" + branch).c_str()); rc != 0) {
    log()->warn("ensure_repo_has_initial_commit: failed to set HEAD to {} for {}: {}", branch, where,
                environment::git2_error_text(rc));
  }
  // Nine bytes hold eight hex digits and the terminating zero.
  char short_id[9] = {};
  git_oid_tostr(short_id, sizeof short_id, &commit_id);
  log()->info("ensure_repo_has_initial_commit: created Initial commit {} on {} for {}", short_id, branch, where);

  // Collects the branches to push, HEAD's first. With HEAD on "trunk" and candidates "main" and
  // "trunk", only "main" is created, at the same commit, and both are pushed.
  std::vector<std::string> branches{branch};
  for (const auto& candidate : candidates) {
    if (std::find(branches.begin(), branches.end(), candidate) != branches.end()) continue;
    // An existing branch keeps its commit but still joins the push list.
    if (environment::local_branch_exists(repo, candidate)) {
      branches.push_back(candidate);
      continue;
    }
    raw_ref = nullptr;
    if (rc = git_branch_create(&raw_ref, repo, candidate.c_str(), commit.get(), 0); rc == 0) {
      git_reference_free(raw_ref);
      branches.push_back(candidate);
    } else {
      // A branch that could not be created is left out of the push list, and the other candidates
      // are still tried.
      log()->warn("ensure_repo_has_initial_commit: failed to create branch {} for {}: {}", candidate, where,
                  environment::git2_error_text(rc));
    }
  }
  if (push == InitialCommitPush::none || !environment::has_origin_remote(repo)) return;
  // One first commit on a few branches: a minute is plenty.
  const environment::RemoteDeadline limits(std::chrono::seconds(60), std::move(stop));
  // Each branch is pushed on its own, so one that origin refuses does not hold back the others.
  // The local commit stays either way.
  for (const auto& name : branches) {
    if (auto pushed = environment::push_branch(repo, name, tokens, environment::PushMode::fast_forward); !pushed) {
      log()->warn("ensure_repo_has_initial_commit: failed to push branch {} for {}: {}", name, where,
                  pushed.error().display());
    }
  }
}

// Runs the step above for a registered project, with the credentials of its forge account where it
// has one.
void ensure_project_initial_commit(app::AppState& state, const db::Project& project) {
  // Nearly always there is a commit: then no account is read, and no token
  // is renewed, for nothing.
  if (auto repo = environment::open_repository(project.path); !repo || environment::get_head_oid(repo->get())) return;
  // Stays empty for a project without an account or when the account is not found; the commit is
  // still made locally.
  environment::ForgeTokenLookup tokens;
  if (project.forge_token_id) {
    // Best effort like the commit: an account that cannot be read or renewed
    // leaves the stored token, or none.
    if (auto account = find_forge_account(state, *project.forge_token_id, RenewalFailure::use_stored)) {
      tokens = push_tokens_of(*account);
    }
  }
  // The runtime's stop token reaches the deadline around the pushes, so they can end early when
  // the program stops.
  ensure_repo_has_initial_commit(project.path, tokens, state.runtime().stop_token());
}

}  // namespace quaverlin::projects
