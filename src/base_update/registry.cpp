/*
 * Hands out shared handles to runs, so the registry's lock covers only the map and a caller then
 * takes the lock of the run itself.
 */
#include "base_update/registry.hpp"

#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "substrate/ids.hpp"

namespace quaverlin::base_update {

// Null when no run is registered; a handle keeps its cell alive after the lock is gone.
RunHandle BaseUpdateRuns::lookup(std::string_view short_sid) const {
  std::shared_lock lock(mutex_);
  auto it = runs_.find(short_sid);
  return it == runs_.end() ? nullptr : it->second;
}

std::vector<RunHandle> BaseUpdateRuns::snapshot() const {
  std::shared_lock lock(mutex_);
  std::vector<RunHandle> handles;
  handles.reserve(runs_.size());
  for (const auto& [key, run] : runs_) handles.push_back(run);
  return handles;
}

BaseUpdateRuns& runs_of(app::AppState& state) {
  if (auto runs = state.base_update_runs()) return *runs;
  // The reference owns nothing: it holds only as long as the state keeps the published registry.
  return *state.publish_base_update_runs(std::make_shared<BaseUpdateRuns>());
}

std::string line_push_key(const PendingLinePush& push) {
  std::error_code ec;
  // Resolves links and dot segments, so two spellings of one repository share a lock; on an error
  // the path serves as given.
  const std::filesystem::path repo = std::filesystem::weakly_canonical(push.repo_path, ec);
  return (ec ? push.repo_path : repo).string() + '\n' + push.line_ref;
}

std::string run_key(std::string_view session_id) { return substrate::short_sid_for(session_id); }

RunHandle lookup_base_update_run(app::AppState& state, std::string_view session_id) {
  return runs_of(state).lookup(run_key(session_id));
}

void emit_state(app::AppState& state, const BaseUpdateStateDto& dto) {
  events::emit_event(state.events(), events::names::session_base_update_state, dto);
}

void emit_state_and_unlock(app::AppState& state, RunCell& cell, std::unique_lock<std::mutex>& lock,
                           std::string_view session_id) {
  auto dto = snapshot_base_update_state(cell.run, session_id);
  // With A sending "running" and B then cancelling, B waits here until A has sent, so "cancelled"
  // arrives second. B holds the run's lock during that wait.
  std::unique_lock order(cell.emit_mutex);
  lock.unlock();
  emit_state(state, dto);
}

}  // namespace quaverlin::base_update
