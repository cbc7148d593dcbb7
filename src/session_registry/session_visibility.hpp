#pragma once
// How a registered session is presented on this device: visible only while
// its project's substrate holds its metadata without a tombstone;
// quarantined when no session may stand on its branch (the project's
// development or production branch, the program's own, or a name git cannot
// hold); closed when its published (or pull-request) branch has gone from
// origin and from the local branches of a project that integrates through
// pull requests.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "db/handle.hpp"
#include "db/projects.hpp"
#include "db/sessions.hpp"
#include <git2/types.h>

#include "environment/branch_strategies.hpp"
#include "substrate/session_meta.hpp"

namespace quaverlin::session_registry {

// Project id → short session id → metadata; one per batch of sessions, so
// each project's repository is listed once per batch.
using ProjectMetaCache = std::unordered_map<std::string, std::unordered_map<std::string, substrate::SessionMeta>>;

// The short id a session is known by in the substrate.
std::string session_short_id(std::string_view session_id);

// The session's metadata, or none when it is invisible (no database, no
// project, no metadata, or a tombstone beside it).
std::optional<substrate::SessionMeta> compute_session_visibility(const db::SessionRecord& session,
                                                                 ProjectMetaCache& cache, const db::Pool* pool);
// The same, as the metadata the cache holds (valid while it lives).
const substrate::SessionMeta* find_visible_session_meta(const db::SessionRecord& session, ProjectMetaCache& cache,
                                                        const db::Pool* pool);

// The project's development and production branches.
environment::ProjectGitBranches project_protected_branches(const std::filesystem::path& project_path);
// Whether `branch` equals the project's development or production branch
// (byte for byte).
bool is_protected_branch(const environment::ProjectGitBranches& branches, std::string_view branch);

// "Cannot use '<b>' as a session branch — it is the development branch. ..."
// (or production), or "... — it is not a valid git branch name.", invalid
// operation; nothing for any other branch (nor for no branch, "").
Result<void> validate_session_branch_name(const std::filesystem::path& project_path, std::string_view branch);
// A branch name a user gives a session (to open, review, rename or switch
// to): a git branch name by validate_branch_name's rules, so never empty,
// and one validate_session_branch_name allows.
Result<void> validate_requested_session_branch_name(const std::filesystem::path& project_path,
                                                    std::string_view branch);

// "pr" or "merge", from the project configuration ("pr" when unreadable).
std::string project_integration_mode(const std::filesystem::path& project_path);

// Both of the above from one reading of the configuration, the branches
// detected in `repo` (the project's repository, open).
struct ProjectBranchFacts {
  environment::ProjectGitBranches branches;
  std::string integration_mode;
};
ProjectBranchFacts project_branch_facts(const std::filesystem::path& project_path, git_repository* repo);

// refs/remotes/origin/<b> or refs/heads/<b> resolves in the repository.
bool resolve_branch_oid(const std::filesystem::path& repository, std::string_view branch);

// A session is quarantined when its project refuses its branch for a
// session (validate_session_branch_name): the project's development or
// production branch, a branch the program keeps its own records on, or a
// name git cannot hold. Its agent does not start, and only the safe delete,
// which keeps the branch, removes it. The list, the single session's
// response, the start-up scan, the terminal start and the safe delete ask one
// of these two; both are validate_session_branch_name's refusal, so the
// event a configuration change sends from that refusal says the same.
bool is_session_quarantined(const db::DbSlot& db, const db::SessionRecord& session);
// The same with the project's protected branches already read
// (project_protected_branches), for a batch of one project's sessions.
bool is_session_quarantined(const environment::ProjectGitBranches& branches, const db::SessionRecord& session);
bool is_session_closed(const db::DbSlot& db, const db::SessionRecord& session);

// One project's facts for a batch listing.
struct ProjectListContext {
  std::filesystem::path project_path;
  environment::ProjectGitBranches branches;
  std::string integration_mode;
  std::map<std::string, bool> branch_exists;
};

// The list's form of the closed test, with the published flag given.
bool is_session_closed_cached(const db::SessionRecord& session, bool published, ProjectListContext& context);

}  // namespace quaverlin::session_registry
