/*
 * Binds the base-update operations to command names, so that a user of the command table can run
 * them by name. Each row pairs a name with a lambda that takes the application state and typed
 * arguments, followed by one descriptor per argument in the same order. The lambdas keep nothing
 * between calls: they pass their arguments on to the base_update functions and hand back the
 * outcome.
 */
#include "base_update_commands/base_update_commands.hpp"

#include "base_update/checkpoint_ops.hpp"
#include "base_update/operations.hpp"
#include "commands/command_row.hpp"

namespace quaverlin::base_update_commands {

using app::AppState;
using commands::arg;
using commands::command;
using commands::desktop_command;
using commands::optional_arg;
using OptText = std::optional<std::string>;
using Choices = std::vector<base_update::FileResolutionChoice>;

// A new row needs its descriptors in the order of the lambda's parameters after the state. Many
// neighbouring arguments are plain strings, so two swapped descriptors would still compile and put
// a value under the wrong name.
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
  // The request arrives as one structured argument, so a field added to ResumePayload needs no
  // further descriptor in this row.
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
  // The merge tools open a program on the desktop machine: not for web clients.
  t.add(desktop_command(
      "launch_session_base_update_merge_tool",
      [](AppState& s, std::string session_id, std::string file_path, OptText tool) -> Result<void> {
        // A successful launch yields a value that this row leaves out: the caller gets an empty
        // success, or the launch's own error when it failed.
        auto text = base_update::launch_base_update_merge_tool(s, session_id, file_path, tool);
        if (!text) return fail(text.error());
        return {};
      },
      arg<std::string>("session_id"), arg<std::string>("file_path"), optional_arg<std::string>("tool_id_override")));
  t.add(command("get_session_dag_merge_state", [](AppState& s, std::string session_id) {
    return base_update::get_session_dag_merge_state(s, session_id);
  }, arg<std::string>("session_id")));
  // The descriptor is named path here but file_path in the merge tool rows; the names belong to
  // each command's own interface.
  t.add(command("get_session_base_merge_file_diffs", [](AppState& s, std::string session_id, std::string path) {
    return base_update::get_session_base_merge_file_diffs(s, session_id, path);
  }, arg<std::string>("session_id"), arg<std::string>("path")));
  // The choices travel as one list in a single call and go on as they come, an empty list
  // included, so rules about them belong to the operation.
  t.add(command("apply_checkpoint_resolutions",
                [](AppState& s, std::string session_id, std::string checkpoint_id, Choices resolutions) {
                  return base_update::apply_checkpoint_resolutions(s, session_id, checkpoint_id, resolutions);
                },
                arg<std::string>("session_id"), arg<std::string>("checkpoint_id"), arg<Choices>("resolutions")));
  t.add(command("drop_checkpoint_with_cascade", [](AppState& s, std::string session_id, std::string checkpoint_id) {
    return base_update::drop_checkpoint_with_cascade(s, session_id, checkpoint_id);
  }, arg<std::string>("session_id"), arg<std::string>("checkpoint_id")));
  t.add(desktop_command(
      "launch_checkpoint_merge_tool",
      [](AppState& s, std::string session_id, std::string checkpoint_id, std::string file_path, OptText tool) {
        return base_update::launch_checkpoint_merge_tool(s, session_id, checkpoint_id, file_path, tool);
      },
      arg<std::string>("session_id"), arg<std::string>("checkpoint_id"), arg<std::string>("file_path"),
      optional_arg<std::string>("tool_id_override")));
}

}  // namespace quaverlin::base_update_commands
