/*
 * Fills the command table with the rows that let callers reach a session's checkpoints, merges,
 * workspace views and window layout by name. A row ties a name to a lambda and to the descriptors
 * of its arguments; the lambda takes the shared AppState first, then the arguments, and returns
 * the result of the function that does the work. The lambdas capture nothing, so whatever lasts
 * between two calls lives outside them. The decisions made here are the defaults of omitted flags
 * and the packing of the merge checkpoint call.
 */
#include "checkpoint_commands/checkpoint_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "checkpoint_commands/checkpoint_operations.hpp"
#include "checkpoint_commands/checkpoint_title.hpp"
#include "checkpoint_commands/session_side_reads.hpp"
#include "checkpoint_commands/workspace_views.hpp"
#include "commands/command_row.hpp"

namespace quaverlin::checkpoint_commands {

using app::AppState;
using commands::arg;
using commands::command;
using commands::optional_arg;
using OptText = std::optional<std::string>;

// In each row the descriptors stand in the order of the lambda's parameters after AppState, and
// with the same types. Keep the two in step when adding a parameter: many are plain strings, so
// two swapped descriptors, say session_id and title, would still agree in type while naming the
// wrong values.
void register_checkpoint_commands(commands::CommandTable& t) {
  // The desktop's title proposal runs the session's agent on this machine.
  t.add(commands::desktop_command("generate_checkpoint_title", [](AppState& s, std::string id) {
    return generate_checkpoint_title(s, id);
  }, arg<std::string>("session_id")));
  // The description stays optional all the way down, so an omitted one reaches the operation as no
  // value rather than as an empty string. It is a by-value parameter, hence the move.
  t.add(command("create_session_checkpoint", [](AppState& s, std::string id, std::string title, OptText description) {
    return create_session_checkpoint(s, id, title, std::move(description));
  }, arg<std::string>("session_id"), arg<std::string>("title"), optional_arg<std::string>("description")));
  // An omitted limit is passed on as no value; no default number is put in here.
  t.add(command("list_session_checkpoints", [](AppState& s, std::string id, std::optional<std::int64_t> limit) {
    return list_session_checkpoints(s, id, limit);
  }, arg<std::string>("session_id"), optional_arg<std::int64_t>("limit")));
  // Picks the overload without a list of own checkpoints, so the operation reads that list itself
  // before it accepts the id.
  t.add(command("restore_session_checkpoint", [](AppState& s, std::string id, std::string checkpoint) {
    return restore_session_checkpoint(s, id, checkpoint);
  }, arg<std::string>("session_id"), arg<std::string>("checkpoint_id")));
  t.add(command("restore_session_to_base", [](AppState& s, std::string id) { return restore_session_to_base(s, id); },
                arg<std::string>("session_id")));
  t.add(command("prepare_session_merge", [](AppState& s, std::string id, std::string source,
                                             std::optional<bool> only_when_clean) {
    // An omitted only_when_clean counts as false, so the caller has to ask for the stricter
    // behaviour.
    return prepare_session_merge(s, id, source, only_when_clean.value_or(false));
  }, arg<std::string>("session_id"), arg<std::string>("source_checkpoint_id"), optional_arg<bool>("only_when_clean")));
  t.add(command("abandon_session_merge", [](AppState& s, std::string id) { return abandon_session_merge(s, id); },
                arg<std::string>("session_id")));
  // The side travels as plain text; the operation accepts exactly "workspace" or "source" and
  // refuses other words before it touches the worktree.
  t.add(command("choose_session_merge_side", [](AppState& s, std::string id, std::string path, std::string side) {
    return choose_session_merge_side(s, id, path, side);
  }, arg<std::string>("session_id"), arg<std::string>("file_path"), arg<std::string>("side")));
  t.add(command("create_session_merge_checkpoint",
                [](AppState& s, std::string id, std::string source, OptText expected, std::string title,
                   OptText description, std::optional<DotZorvPolicy> policy, std::optional<bool> keep_markers) {
                  // The initializers are positional and follow the field order of
                  // MergeCheckpointCall: source, expected target, title, description, policy, keep
                  // markers. The policy starts out empty and is filled in by the next statement;
                  // omitted markers count as false.
                  MergeCheckpointCall call{std::move(source), std::move(expected), std::move(title),
                                           std::move(description), std::nullopt, keep_markers.value_or(false)};
                  // The typed policy is turned back into its name because the call carries text.
                  // When it is omitted the field stays empty, and create_session_merge_checkpoint
                  // then falls back to "ours".
                  if (policy) call.dot_zorv_policy = std::string(dot_zorv_policy_name(*policy));
                  return create_session_merge_checkpoint(s, id, call);
                },
                arg<std::string>("session_id"), arg<std::string>("source_checkpoint_id"),
                optional_arg<std::string>("expected_target_checkpoint_id"), arg<std::string>("title"),
                optional_arg<std::string>("description"), optional_arg<DotZorvPolicy>("dot_zorv_policy"),
                optional_arg<bool>("keep_conflict_markers")));
  t.add(command("get_session_transactional_state", [](AppState& s, std::string id) {
    return get_session_transactional_state(s, id);
  }, arg<std::string>("session_id")));
  t.add(command("get_session_published_oid", [](AppState& s, std::string id) {
    return get_session_published_oid(s, id);
  }, arg<std::string>("session_id")));

  t.add(command("get_workspace_status", [](AppState& s, std::string id) { return get_workspace_status(s, id); },
                arg<std::string>("session_id")));
  // The mode is handed on still optional, so the view function decides what an omitted one means;
  // get_checkpoint_file_diff below does the same.
  t.add(command("get_workspace_diff", [](AppState& s, std::string id, std::string path, OptText mode) {
    return get_workspace_diff(s, id, path, mode);
  }, arg<std::string>("session_id"), arg<std::string>("file_path"), optional_arg<std::string>("mode")));
  t.add(command("get_workspace_changes", [](AppState& s, std::string id) { return get_workspace_changes(s, id); },
                arg<std::string>("session_id")));
  t.add(command("get_checkpoint_diff_summary", [](AppState& s, std::string id, std::string checkpoint) {
    return get_checkpoint_diff_summary(s, id, checkpoint);
  }, arg<std::string>("session_id"), arg<std::string>("checkpoint_id")));
  t.add(command("get_checkpoint_file_diff",
                [](AppState& s, std::string id, std::string checkpoint, std::string path, OptText mode) {
                  return get_checkpoint_file_diff(s, id, checkpoint, path, mode);
                },
                arg<std::string>("session_id"), arg<std::string>("checkpoint_id"), arg<std::string>("file_path"),
                optional_arg<std::string>("mode")));
  t.add(command("get_workspace_file_info", [](AppState& s, std::string id, std::string path) {
    return get_workspace_file_info(s, id, path);
  }, arg<std::string>("session_id"), arg<std::string>("file_path")));
  t.add(command("get_workspace_file_content", [](AppState& s, std::string id, std::string path,
                                                 std::optional<bool> binary) {
    // An omitted binary flag counts as false.
    return get_workspace_file_content(s, id, path, binary.value_or(false));
  }, arg<std::string>("session_id"), arg<std::string>("file_path"), optional_arg<bool>("binary")));
  t.add(command("list_workspace_files", [](AppState& s, std::string id) { return list_workspace_files(s, id); },
                arg<std::string>("session_id")));
  t.add(command("get_session_anchor_commit", [](AppState& s, std::string id) {
    return get_session_anchor_commit(s, id);
  }, arg<std::string>("session_id")));

  // The layout arrives as one structured argument, converted to WMLayoutStateUpdate before the
  // lambda runs.
  t.add(command("save_wm_layout_state", [](AppState& s, std::string id, WMLayoutStateUpdate layout) {
    return save_wm_layout_state(s, id, layout);
  }, arg<std::string>("session_id"), arg<WMLayoutStateUpdate>("layout")));
  t.add(command("load_wm_layout_state", [](AppState& s, std::string id) { return load_wm_layout_state(s, id); },
                arg<std::string>("session_id")));
  // Takes no session id, unlike load_wm_layout_state above, so the caller need not know which
  // session the layout belongs to.
  t.add(command("load_latest_wm_layout_state", [](AppState& s) { return load_latest_wm_layout_state(s); }));
  t.add(command("list_project_fetch_status", [](AppState& s) { return list_project_fetch_status(s); }));
  t.add(command("get_session_pull_request", [](AppState& s, std::string id) {
    return get_session_pull_request(s, id);
  }, arg<std::string>("session_id")));
}

}  // namespace quaverlin::checkpoint_commands
