#pragma once
// Payloads of the environment events, and the status of a project's shared
// commands that the front end reads after "environments:shared_commands_changed".

#include <optional>
#include <string>

#include "records/record.hpp"

namespace quaverlin::events::payloads {

// "environments:deleted".
struct EnvironmentDeletedPayload {
  std::string id;
};
constexpr auto describe(records::tag<EnvironmentDeletedPayload>) {
  using R = EnvironmentDeletedPayload;
  return records::record<R>("EnvironmentDeletedPayload", records::field("id", &R::id));
}

// "environments:shared_commands_changed": only the project; the front end
// then asks for the commands' state.
struct SharedCommandsChangedPayload {
  std::string project_id;
};
constexpr auto describe(records::tag<SharedCommandsChangedPayload>) {
  using R = SharedCommandsChangedPayload;
  return records::record<R>("SharedCommandsChangedPayload", records::field("projectId", &R::project_id));
}

// One shared command of a project, in the result of get_shared_commands_status.
struct SharedCommandStatus {
  std::string command_name;
  bool running = false;
  std::optional<std::string> running_in_session_id;
  std::optional<std::string> running_in_session_title;
};
constexpr auto describe(records::tag<SharedCommandStatus>) {
  using R = SharedCommandStatus;
  return records::record<R>("SharedCommandStatus", records::field("command_name", &R::command_name),
                            records::field("running", &R::running),
                            records::field("running_in_session_id", &R::running_in_session_id),
                            records::field("running_in_session_title", &R::running_in_session_title));
}

}  // namespace quaverlin::events::payloads
