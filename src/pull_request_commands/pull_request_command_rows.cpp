/*
 * Registers the pull-request commands by name, each row pairing a lambda with descriptors for its
 * arguments. The lambdas only forward to the lifecycle functions, so checks and defaults stay
 * there.
 */
#include "pull_request_commands/pull_request_command_rows.hpp"

#include "commands/command_row.hpp"
#include "pull_request_commands/pull_request_lifecycle.hpp"

namespace quaverlin::pull_request_commands {

using commands::arg;
using commands::command;
using commands::optional_arg;

void register_pull_request_commands(commands::CommandTable& t) {
  // The request arrives as a single argument holding the whole record, while the other rows name
  // each value separately.
  t.add(command("create_pull_request", [](app::AppState& s, CreatePRRequest request) {
    return create_pull_request(s, request);
  }, arg<CreatePRRequest>("request")));
  // The descriptors follow the order of the lambda's parameters after the state. Three of them are
  // optional flags of the same type, so swapping two names would still compile: keep both lists in
  // step.
  t.add(command("merge_pull_request", [](app::AppState& s, std::string session_id, std::optional<bool> delete_branch,
                                         std::optional<bool> squash, std::optional<bool> close_session,
                                         std::optional<std::string> expected_head) {
    return merge_pull_request(s, session_id, delete_branch, squash, close_session, expected_head);
  }, arg<std::string>("session_id"), optional_arg<bool>("delete_branch"), optional_arg<bool>("squash"),
     optional_arg<bool>("close_session"), optional_arg<std::string>("expected_head")));
  t.add(command("merge_to_parent", [](app::AppState& s, std::string session_id, std::string base_branch,
                                      std::optional<bool> squash, std::optional<std::string> squash_message) {
    return merge_to_parent(s, session_id, base_branch, squash, squash_message);
  }, arg<std::string>("session_id"), arg<std::string>("base_branch"), optional_arg<bool>("squash"),
     optional_arg<std::string>("squash_message")));
}

}  // namespace quaverlin::pull_request_commands
