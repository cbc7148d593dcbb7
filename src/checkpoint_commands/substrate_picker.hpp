#pragma once
// The substrate picker: every session kept in a project's substrate (those
// made on other devices included, after a refresh from origin), with how it
// stands on this device, newest activity first.

#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "error/app_error.hpp"
#include "records/describe.hpp"

namespace quaverlin::checkpoint_commands {

struct SubstrateSessionListItem {
  std::string short_sid;
  std::optional<std::string> branch_name;
  std::optional<std::string> title;
  std::optional<std::string> agent_type;
  std::string status = "ready";
  bool agent_available = false;
  bool already_attached = false;
  bool locally_deleted = false;
  std::optional<std::string> local_session_id;
  double last_activity_ms = 0;
};
constexpr auto describe(records::tag<SubstrateSessionListItem>) {
  using R = SubstrateSessionListItem;
  using records::field;
  return records::record<R>("SubstrateSessionListItem", field("short_sid", &R::short_sid),
                            field("branch_name", &R::branch_name), field("title", &R::title),
                            field("agent_type", &R::agent_type), field("status", &R::status),
                            field("agent_available", &R::agent_available),
                            field("already_attached", &R::already_attached),
                            field("locally_deleted", &R::locally_deleted),
                            field("local_session_id", &R::local_session_id),
                            field("last_activity_ms", &R::last_activity_ms));
}

// An unknown project or one without a clone URL has none.
Result<std::vector<SubstrateSessionListItem>> list_substrate_sessions_for_project(app::AppState& state,
                                                                                  const std::string& project_id);

}  // namespace quaverlin::checkpoint_commands
