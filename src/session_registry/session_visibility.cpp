/*
 * Answers what a session's branch means for it: whether a name may be used, whether a stored one
 * quarantines the session, and whether the session is closed. It also finds a session's substrate
 * metadata by short id. Naming rules meet in refuse_session_branch, which both validation and
 * quarantine use. Quarantine and closure each come in two forms, one that reads the project on
 * every call and one that works from facts gathered beforehand, and the two must keep the same
 * rules.
 */
#include "session_registry/session_visibility.hpp"

#include "session_registry/branch_rules.hpp"

#include "db/session_state.hpp"
#include "environment/repo_refs.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "project_config/project_config.hpp"
#include "projects/kept_project_config.hpp"
#include "substrate/ids.hpp"
#include "text/utf8.hpp"

namespace quaverlin::session_registry {

namespace {

auto log() { return logging::logger("quaverlin_lib::domain::session_visibility"); }

// A missing database and a failed read both give nullopt; the callers below then answer "not
// quarantined" or "not closed".
std::optional<db::Project> project_of(const db::DbSlot& slot, std::string_view project_id) {
  auto db = slot.try_get();
  if (!db) return std::nullopt;
  auto project = db::fetch_project(*db->pool, project_id);
  if (!project) return std::nullopt;
  return std::move(*project);
}

}  // namespace

// Accepts either form of id: a short one passes through unchanged, any other is derived. The
// metadata maps are searched by this result.
std::string session_short_id(std::string_view session_id) {
  if (substrate::is_short_sid(session_id)) return std::string(session_id);
  return substrate::derive_short_sid(session_id);
}

// Hands out a copy, which stays usable after the cache is changed or gone.
std::optional<substrate::SessionMeta> compute_session_visibility(const db::SessionRecord& session,
                                                                 ProjectMetaCache& cache, const db::Pool* pool) {
  const auto* meta = find_visible_session_meta(session, cache, pool);
  if (meta == nullptr) return std::nullopt;
  return *meta;
}

// The first session of a project lists that project's metadata in full; later ones are map
// lookups. The returned pointer refers into the cache, so it is valid only while the cache keeps
// that entry. Without a pool the answer is null even if the project is already cached.
const substrate::SessionMeta* find_visible_session_meta(const db::SessionRecord& session, ProjectMetaCache& cache,
                                                        const db::Pool* pool) {
  if (pool == nullptr) return nullptr;
  auto found = cache.find(session.project_id);
  if (found == cache.end()) {
    std::unordered_map<std::string, substrate::SessionMeta> metas;
    auto project = db::fetch_project(*pool, session.project_id);
    // The project's repository is its bare repository here; a project
    // without one (no row, empty path) shows none of its sessions.
    if (project && !project->path.empty()) {
      auto listed = substrate::list_session_metas(project->path);
      if (listed) {
        for (auto& meta : *listed) {
          // Copied out before the metadata is moved, so the key does not depend on a moved-from
          // object. Should two entries share a short id, emplace keeps the first.
          std::string sid = meta.short_sid;
          metas.emplace(std::move(sid), std::move(meta));
        }
      } else {
        log()->warn("substrate: list_in_project({}) for project {} failed: {}", project->path, session.project_id,
                    listed.error().message);
      }
    }
    // Stored even when the listing failed or the project has no repository. The empty map stops a
    // repeated read and warning for every further session, but it also means no retry within this
    // cache.
    found = cache.emplace(session.project_id, std::move(metas)).first;
  }
  auto meta = found->second.find(session_short_id(session.id));
  if (meta == found->second.end()) return nullptr;
  return &meta->second;
}

// Works with whatever can be read: a missing or unreadable configuration leaves the git settings
// empty, and a repository that does not open is passed on as null.
environment::ProjectGitBranches project_protected_branches(const std::filesystem::path& project_path) {
  std::optional<project_config::ProjectGitConfig> git;
  if (auto config = projects::read_kept_project_config(project_path); config && *config) git = (*config)->git;
  auto repo = environment::open_repository(project_path);
  return environment::resolve_project_git_branches(repo ? repo->get() : nullptr, git);
}

// The comparison is exact and case-sensitive, against short branch names without a "refs/heads/"
// prefix; an unset production branch matches nothing.
bool is_protected_branch(const environment::ProjectGitBranches& branches, std::string_view branch) {
  return branch == branches.development || (branches.production && branch == *branches.production);
}

namespace {

// Why no session may stand on `branch`, the project's protected branches
// (`branches()`) read only once the name itself passes.
template <class Branches>
Result<void> refuse_session_branch(std::string_view branch, const Branches& branches) {
  const std::string name(branch);
  // A name git cannot hold as a branch may be read by it as another one (a
  // NUL byte ends it), so no comparison below could be trusted. Empty is a
  // session without a branch yet: nothing to protect.
  if (!branch.empty()) {
    // The refused name may hold arbitrary bytes, so it goes into the message through lossy_utf8
    // rather than as it is.
    if (auto checked = environment::check_branch_name(branch); !checked) {
      return fail(AppError::invalid_operation("Cannot use '" + text::lossy_utf8(branch) +
                                              "' as a session branch — it is not a valid git branch name."));
    }
  }
  // The configuration branch and deleted sessions' kept branches: a session
  // published onto one would overwrite the program's own records.
  if (environment::is_hidden_branch(branch)) {
    return fail(AppError::invalid_operation("Cannot use '" + name +
                                            "' as a session branch — the program keeps its own records on it. "
                                            "Sessions must use feature branches."));
  }
  // Held by reference for the rest of the function, so the callable must return something that
  // outlives the call and not a temporary.
  const environment::ProjectGitBranches& protected_branches = branches();
  // Tested before production: if one branch serves as both, the message names it as the
  // development branch.
  if (branch == protected_branches.development) {
    return fail(AppError::invalid_operation("Cannot use '" + name +
                                            "' as a session branch — it is the development branch. Sessions must "
                                            "use feature branches."));
  }
  if (protected_branches.production && branch == *protected_branches.production) {
    return fail(AppError::invalid_operation("Cannot use '" + name +
                                            "' as a session branch — it is the production branch. Sessions must "
                                            "use feature branches."));
  }
  return {};
}

}  // namespace

// The optional lives in this frame, which keeps the reference returned by the lambda valid. It is
// filled on first use, so a name refused on its form alone costs no configuration read and no
// opening of the repository.
Result<void> validate_session_branch_name(const std::filesystem::path& project_path, std::string_view branch) {
  std::optional<environment::ProjectGitBranches> read;
  return refuse_session_branch(branch, [&]() -> const environment::ProjectGitBranches& {
    if (!read) read = project_protected_branches(project_path);
    return *read;
  });
}

// Names asked for pass validate_branch_name as well, and its error is returned unchanged.
// Quarantine of stored branches does not apply that extra rule, so tightening it leaves existing
// sessions unaffected.
Result<void> validate_requested_session_branch_name(const std::filesystem::path& project_path,
                                                    std::string_view branch) {
  if (auto valid = validate_branch_name(branch); !valid) return valid;
  return validate_session_branch_name(project_path, branch);
}

namespace {

// Only an explicit merge setting gives "merge"; a configuration without a git section reads "pr".
std::string integration_mode_of(const project_config::ProjectConfig& config) {
  if (!config.git) return "pr";
  return config.git->integration_mode == project_config::IntegrationMode::merge ? "merge" : "pr";
}

}  // namespace

// A configuration that cannot be read also counts as "pr", so the closed test still applies to
// such a project.
std::string project_integration_mode(const std::filesystem::path& project_path) {
  auto config = projects::read_kept_project_config_or_default(project_path);
  if (!config) return "pr";
  return integration_mode_of(**config);
}

// Takes both facts from a single configuration read, so they agree with each other, and uses the
// repository the caller already holds open.
ProjectBranchFacts project_branch_facts(const std::filesystem::path& project_path, git_repository* repo) {
  ProjectBranchFacts facts;
  auto config = projects::read_kept_project_config_or_default(project_path);
  std::optional<project_config::ProjectGitConfig> git;
  if (config) git = (*config)->git;
  facts.branches = environment::resolve_project_git_branches(repo, git);
  facts.integration_mode = config ? integration_mode_of(**config) : "pr";
  return facts;
}

// Tells only whether the branch exists, not its commit. For "feature/a" it tries
// refs/remotes/origin/feature/a, then refs/heads/feature/a. Both are refs in the local repository:
// origin is not contacted, so a branch deleted there still counts until its tracking ref is
// removed.
bool resolve_branch_oid(const std::filesystem::path& repository, std::string_view branch) {
  auto repo = environment::open_repository(repository);
  if (!repo) return false;
  const std::string name(branch);
  return environment::resolve_ref_oid(repo->get(), "refs/remotes/origin/" + name) ||
         environment::resolve_ref_oid(repo->get(), "refs/heads/" + name);
}

// Uses branches already resolved, so testing many sessions of one project repeats no configuration
// or repository read. The branches must belong to the session's own project.
bool is_session_quarantined(const environment::ProjectGitBranches& branches, const db::SessionRecord& session) {
  if (!session.branch_name) return false;
  return !refuse_session_branch(*session.branch_name,
                                [&]() -> const environment::ProjectGitBranches& { return branches; });
}

bool is_session_quarantined(const db::DbSlot& db, const db::SessionRecord& session) {
  if (!session.branch_name) return false;
  auto project = project_of(db, session.project_id);
  if (!project) return false;
  return !validate_session_branch_name(project->path, *session.branch_name);
}

// Cheap tests come first, the repository last. A pull request number is enough to show the branch
// was published; without one, the state row must name a last published checkpoint. A session with
// pull request 12 in "pr" mode whose branch has neither ref is closed, while one never published
// stays open though its branch is missing.
bool is_session_closed(const db::DbSlot& slot, const db::SessionRecord& session) {
  if (!session.branch_name || session.branch_name->empty()) return false;
  if (!session.pr_number) {
    auto db = slot.try_get();
    if (!db) return false;
    auto state = db::fetch_session_transactional_state(*db->pool, session.id);
    if (!state || !*state || !(*state)->last_published_checkpoint_id) return false;
  }
  auto project = project_of(slot, session.project_id);
  if (!project) return false;
  if (project_integration_mode(project->path) == "merge") return false;
  return !resolve_branch_oid(project->path, *session.branch_name);
}

// Same rules as is_session_closed, with `published` and the integration mode supplied by the
// caller. Existence is remembered by branch name alone, so a context must serve a single project.
// An answer lasts as long as the context, and a branch deleted meanwhile goes unnoticed.
bool is_session_closed_cached(const db::SessionRecord& session, bool published, ProjectListContext& context) {
  if (!session.branch_name || session.branch_name->empty()) return false;
  if (!session.pr_number && !published) return false;
  if (context.integration_mode == "merge") return false;
  auto cached = context.branch_exists.find(*session.branch_name);
  if (cached == context.branch_exists.end()) {
    cached = context.branch_exists
                 .emplace(*session.branch_name, resolve_branch_oid(context.project_path, *session.branch_name))
                 .first;
  }
  return !cached->second;
}

}  // namespace quaverlin::session_registry
