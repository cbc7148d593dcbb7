/*
 * Keeps two replaceable process-wide callbacks, one that makes a project's forge client and one
 * that links a session to a pull request, behind a single mutex. Setters swap a callback under the
 * lock; the callers copy it under the lock and run the copy after release, so a slow callback
 * blocks no setter and may itself install another.
 */
#include "session_commands/forges.hpp"

#include <mutex>

namespace quaverlin::session_commands {

namespace {

std::mutex& connector_mutex() {
  static std::mutex m;
  return m;
}

ForgeConnector& connector() {
  static ForgeConnector c;
  return c;
}

PullRequestAssociation& association() {
  static PullRequestAssociation a;
  return a;
}

}  // namespace

void set_pull_request_association(PullRequestAssociation replacement) {
  std::lock_guard hold(connector_mutex());
  association() = std::move(replacement);
}

void associate_session_pull_request(app::AppState& state, const std::string& session_id) {
  PullRequestAssociation current;
  {
    std::lock_guard hold(connector_mutex());
    current = association();
  }
  // Calling an empty std::function would throw, hence the test.
  if (current) current(state, session_id);
}

void set_forge_connector(ForgeConnector replacement) {
  std::lock_guard hold(connector_mutex());
  connector() = std::move(replacement);
}

Result<std::shared_ptr<ForgeClient>> resolve_forge_client(app::AppState& state, const std::string& project_id) {
  ForgeConnector current;
  {
    std::lock_guard hold(connector_mutex());
    current = connector();
  }
  if (!current) return fail(AppError::forge("No forge account is connected to this project."));
  return current(state, project_id);
}

}  // namespace quaverlin::session_commands
