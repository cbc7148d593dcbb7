#include "projects/substrate_prefetch.hpp"

#include <exception>

#include "logging/logger.hpp"
#include "substrate/bare_fetch.hpp"

namespace quaverlin::projects {

void prefetch_session_substrate_refs(const db::Project& project, std::string_view label,
                                     const Result<environment::ForgeTokenLookup>& tokens) {
  if (!project.clone_url || project.clone_url->empty() || project.path.empty()) return;
  auto log = logging::logger("quaverlin_lib::domain::session_substrate");
  if (!tokens) {
    log->warn("{}: substrate pre-update fetch auth lookup failed: {}", label, tokens.error().display());
    return;
  }
  try {
    if (auto fetched = substrate::fetch_substrate_refs(project.path, *project.clone_url, *tokens); !fetched) {
      log->warn("{}: substrate pre-update fetch failed: {}", label, fetched.error());
    }
  } catch (const std::exception& e) {
    log->warn("{}: substrate pre-update fetch task failed: {}", label, e.what());
  }
}

}  // namespace quaverlin::projects
