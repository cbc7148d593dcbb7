/*
 * Wraps a project id and an optional issue id in a payload record, serializes it to JSON text and
 * emits it under the issues_changed name through the state's events.
 */
#include "issue_commands/issues_changed.hpp"

#include <utility>

#include "events/event_names.hpp"
#include "events/payloads/issues.hpp"
#include "json/write.hpp"
#include "records/record.hpp"

namespace quaverlin::issue_commands {

void emit_issues_changed(app::AppState& state, const std::string& project_id, std::optional<std::string> issue_id) {
  const events::payloads::IssuesChangedPayload payload{project_id, std::move(issue_id)};
  state.events().emit_json(events::names::issues_changed, json::to_string(records::to_value(payload)));
}

}  // namespace quaverlin::issue_commands
