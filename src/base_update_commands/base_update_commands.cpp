#include "base_update_commands/base_update_commands.hpp"

#include "base_update/operations.hpp"
#include "commands/command_row.hpp"

namespace quaverlin::base_update_commands {

using app::AppState;
using commands::arg;
using commands::command;

void register_base_update_commands(commands::CommandTable& t) {
  t.add(command("get_session_base_update_state", [](AppState& s, std::string session_id) {
    return base_update::get_session_base_update_state(s, session_id);
  }, arg<std::string>("session_id")));
  t.add(command("start_session_base_update", [](AppState& s, std::string session_id) {
    return base_update::start_session_base_update(s, session_id);
  }, arg<std::string>("session_id")));
  t.add(command("run_session_base_update", [](AppState& s, std::string session_id) {
    return base_update::run_session_base_update(s, session_id);
  }, arg<std::string>("session_id")));
  t.add(command("resume_session_base_update", [](AppState& s, base_update::ResumePayload payload) {
    return base_update::resume_session_base_update(s, payload);
  }, arg<base_update::ResumePayload>("payload")));
  t.add(command("cancel_session_base_update", [](AppState& s, std::string session_id) {
    return base_update::cancel_session_base_update(s, session_id);
  }, arg<std::string>("session_id")));
  t.add(command("send_base_update_conflict_prompt_to_agent", [](AppState& s, std::string session_id) {
    return base_update::send_base_update_conflict_prompt_to_agent(s, session_id);
  }, arg<std::string>("session_id")));
  t.add(command("renew_session_base_update_lease", [](AppState& s, std::string session_id) {
    return base_update::renew_session_base_update_lease(s, session_id);
  }, arg<std::string>("session_id")));
}

}  // namespace quaverlin::base_update_commands
