/*
 * Fetches the branches a new workspace depends on, then brings the local base branches in step.
 * provision_session_branch only chooses which extra name to ask for and hands over to
 * refresh_refs_before_workspace_creation, which logs fetch and sync errors and returns normally,
 * so a caller gets no sign of them.
 */
#include "session_registry/branch_provisioning.hpp"

#include <algorithm>
#include <vector>

#include "environment/branch_strategies.hpp"
#include "environment/branch_sync.hpp"
#include "environment/fetch.hpp"
#include "environment/remote_deadline.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "session_registry/session_visibility.hpp"

namespace quaverlin::session_registry {

namespace {
auto log() { return logging::logger("quaverlin_lib::acp::session::provisioning"); }
}  // namespace

void refresh_refs_before_workspace_creation(const std::filesystem::path& repo_path, std::string_view fetch_name,
                                            std::string_view label, const environment::ForgeTokenLookup& tokens,
                                            std::stop_token stop) {
  auto repo = environment::open_repository(repo_path);
  if (!repo) return;
  const auto candidates = environment::project_base_branch_candidates(project_protected_branches(repo_path));
  // A separate copy, because the extra name is only fetched: the sync below gets the base
  // candidates alone.
  std::vector<std::string> fetch = candidates;
  std::string_view extra = fetch_name;
  // 7 is the length of "origin/": "origin/main" becomes "main", which is not added again when it
  // is already a candidate.
  if (extra.starts_with("origin/")) extra.remove_prefix(7);
  if (!extra.empty() && std::find(fetch.begin(), fetch.end(), extra) == fetch.end()) fetch.emplace_back(extra);
  // The user waits on this (under the project's creation lock): one
  // conversation with origin for every name, within a short limit. A cut
  // (an unreachable origin, the program's stop) leaves the refs as the last
  // fetch saw them, which serve as well.
  const environment::RemoteDeadline limits(kProvisioningFetchLimit, std::move(stop));
  if (auto fetched = environment::fetch_branches_from_origin(repo->get(), fetch, tokens); !fetched) {
    log()->debug("Skipping fetch before {} workspace creation: {}", label, fetched.error().display());
  }
  // Runs after a failed fetch too, on the refs the repository already has.
  if (auto synced = environment::sync_local_branches_with_remote(repo->get(), candidates); !synced) {
    log()->warn("Failed to normalize managed base refs before {} workspace creation: {}", label,
                synced.error().display());
  }
}

std::string provision_session_branch(const std::filesystem::path& repo_path, const std::string& branch_name,
                                     std::string_view start_ref, std::string_view label,
                                     const environment::ForgeTokenLookup& tokens, std::stop_token stop) {
  // Stays false when the repository cannot be opened: start_ref is then passed on, and branch_name
  // is returned all the same.
  bool exists = false;
  if (auto repo = environment::open_repository(repo_path)) {
    exists = environment::remote_branch_exists(repo->get(), branch_name) ||
             environment::local_branch_exists(repo->get(), branch_name);
  }
  refresh_refs_before_workspace_creation(repo_path, exists ? std::string_view(branch_name) : start_ref, label, tokens,
                                         std::move(stop));
  return branch_name;
}

}  // namespace quaverlin::session_registry
