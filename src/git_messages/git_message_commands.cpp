/*
 * Registers three commands that turn named arguments into calls of the message generators and hand
 * back their results.
 */
#include "git_messages/git_message_commands.hpp"

#include "commands/command_row.hpp"
#include "git_messages/git_messages.hpp"

namespace quaverlin::git_messages {

using commands::arg;
using commands::command;

void register_git_message_commands(commands::CommandTable& t) {
  t.add(command("generate_pr_autofill", [](app::AppState& s, std::string id) { return generate_pr_autofill(s, id); },
                arg<std::string>("session_id")));
  t.add(command("generate_squash_message",
                [](app::AppState& s, std::string id) { return generate_squash_message(s, id); },
                arg<std::string>("session_id")));
  // The arg entries are matched to the handler's parameters by position, after the app state, so
  // their order and types must agree: session, target checkpoint, then the flag.
  t.add(command("generate_publish_commit_message",
                [](app::AppState& s, std::string id, std::string target, bool regenerate) {
                  return generate_publish_commit_message(s, id, target, regenerate);
                },
                arg<std::string>("session_id"), arg<std::string>("target_checkpoint_id"), arg<bool>("regenerate")));
}

}  // namespace quaverlin::git_messages
