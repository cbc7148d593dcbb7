#include "projects/substrate_prefetch.hpp"

#include <exception>
#include <utility>

#include "environment/remote_deadline.hpp"
#include "logging/logger.hpp"
#include "projects/refs_fetch_lock.hpp"
#include "substrate/bare_fetch.hpp"

namespace quaverlin::projects {

namespace {

constexpr std::string_view kLogTarget = "quaverlin_lib::domain::session_substrate";

thread_local const SubstrateRefsFetchedScope* innermost_scope = nullptr;

}  // namespace

SubstrateRefsFetchedScope::SubstrateRefsFetchedScope(std::string session_id)
    : session_id_(std::move(session_id)), outer_(innermost_scope) {
  innermost_scope = this;
}

SubstrateRefsFetchedScope::~SubstrateRefsFetchedScope() { innermost_scope = outer_; }

bool SubstrateRefsFetchedScope::covers(std::string_view session_id) {
  for (const auto* scope = innermost_scope; scope != nullptr; scope = scope->outer_) {
    if (scope->session_id_ == session_id) return true;
  }
  return false;
}

namespace {

// Whether the pre-update fetch is to be made at all; says why not.
bool fetch_owed(const db::Project& project, std::string_view session_id, std::string_view label,
                const Result<environment::ForgeTokenLookup>& tokens) {
  if (!project.clone_url || project.clone_url->empty() || project.path.empty()) return false;
  auto log = logging::logger(kLogTarget);
  if (SubstrateRefsFetchedScope::covers(session_id)) {
    log->debug("{}: substrate pre-update fetch skipped; this launch fetched the refs already", label);
    return false;
  }
  if (!tokens) {
    log->warn("{}: substrate pre-update fetch auth lookup failed: {}", label, tokens.error().display());
    return false;
  }
  return true;
}

}  // namespace

void prefetch_session_substrate_refs(const db::Project& project, std::string_view session_id, std::string_view label,
                                     const Result<environment::ForgeTokenLookup>& tokens, std::stop_token stop) {
  if (!fetch_owed(project, session_id, label, tokens)) return;
  try {
    // The fetch writes into the project's repository: under the project's
    // fetch lock, so that it neither meets a deletion that archives or
    // removes the folder nor brings it back after one (the fetch does nothing
    // where the folder is gone).
    const ProjectRefsFetchShare share(project.id, label);
    prefetch_session_substrate_refs_in_share(project, session_id, label, tokens, std::move(stop));
  } catch (const std::exception& e) {
    logging::logger(kLogTarget)->warn("{}: substrate pre-update fetch task failed: {}", label, e.what());
  }
}

void prefetch_session_substrate_refs_in_share(const db::Project& project, std::string_view session_id,
                                              std::string_view label,
                                              const Result<environment::ForgeTokenLookup>& tokens,
                                              std::stop_token stop) {
  if (!fetch_owed(project, session_id, label, tokens)) return;
  auto log = logging::logger(kLogTarget);
  try {
    // The session refs may carry much: no total limit, only silence or the
    // program's stop.
    const environment::RemoteDeadline limits(environment::kNoRemoteTotalLimit, std::move(stop));
    if (auto fetched = substrate::fetch_substrate_refs(project.path, *project.clone_url, *tokens); !fetched) {
      log->warn("{}: substrate pre-update fetch failed: {}", label, fetched.error());
    }
  } catch (const std::exception& e) {
    log->warn("{}: substrate pre-update fetch task failed: {}", label, e.what());
  }
}

}  // namespace quaverlin::projects
