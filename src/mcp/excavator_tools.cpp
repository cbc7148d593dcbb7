/*
 * Answers an agent's two bug hunt calls, listing a run and adding a bug to it. Both read their
 * parameters, find the session that owns the directory, and then work on the run the shared
 * registry holds for that session. An added bug is announced to the front end only after the
 * registry has accepted it.
 */
#include "mcp/excavator_tools.hpp"

#include <chrono>

#include <fmt/format.h>

#include "events/event_names.hpp"
#include "ids/random_ids.hpp"
#include "json/write.hpp"
#include "logging/logger.hpp"
#include "mcp/excavator.hpp"
#include "mcp/tool_params.hpp"
#include "text/utf8.hpp"
#include "time/clock.hpp"

namespace quaverlin::mcp {

namespace {

std::int64_t now_millis() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time::now().time_since_epoch()).count();
  // A clock set before the epoch gives 0, not a negative time.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace

JsonRpcResponse excavator_list(const ToolCall& call) {
  auto params = read_tool_params<DirectoryParams>(call, "Missing parameters");
  if (!params) return params.error();
  auto session = call.resolve_session(params->directory);
  if (!session) return unmanaged_directory_error(call, params->directory);
  auto status = excavator_registry().status(session->session_id);
  // A session without a run gets a normal answer with empty lists, not a failure.
  if (!status) return call.text(R"({"active": false, "bugs": [], "known_issues": []})");
  return call.text(json::to_string(excavator_status_value(*status)));
}

JsonRpcResponse excavator_add(const ToolCall& call) {
  auto params = read_tool_params<ExcavatorAddParams>(call, "Missing parameters");
  if (!params) return params.error();
  auto session = call.resolve_session(params->directory);
  if (!session) return unmanaged_directory_error(call, params->directory);
  // Overlong texts are cut to their limits, not refused, and a confidence of 250 is stored as 100.
  // The limit is applied before the cast to eight bits, which would otherwise wrap large values.
  ExcavatorBug bug{ids::new_uuid_v4(),
                   text::utf8_cut_marked(std::move(params->title), kExcavatorTitleLimit),
                   text::utf8_cut_marked(std::move(params->description), kExcavatorDescriptionLimit),
                   text::utf8_cut_marked(std::move(params->file), kExcavatorFileLimit),
                   params->start_line,
                   params->end_line,
                   text::utf8_cut_marked(std::move(params->severity), kExcavatorSeverityLimit),
                   static_cast<std::uint8_t>(std::min<int>(params->confidence, 100)),
                   "",
                   now_millis()};
  // `bug` is not moved here: the event, the log line and the answer below still read it.
  auto count = excavator_registry().record_bug(session->session_id, bug);
  if (!count && count.error() == BugRefusal::stopped) {
    return call.failure("The bug hunt for this session was stopped by the user; this bug was not recorded. "
                        "Stop reporting bugs.");
  }
  if (!count && count.error() == BugRefusal::run_full) {
    return call.failure(fmt::format("This excavator run already holds {} bugs, its limit; no more are recorded.",
                                    kExcavatorBugLimit));
  }
  // Takes the refusals not named above. All of them must have returned by here, since `*count` is
  // read below.
  if (!count) return call.failure("No active excavator session found for this directory");
  call.state.events().emit_json(events::names::excavator_bug_found,
                                payload_json(ExcavatorBugFoundPayload{session->session_id, bug}));
  logging::logger("quaverlin_lib::mcp::excavator")
      ->info("Excavator: bug added for session {} \xE2\x80\x94 {} (total: {})", session->session_id, bug.title, *count);
  return call.text("Bug reported successfully. ID: " + bug.id + ". Total bugs found: " + std::to_string(*count) + ".");
}

}  // namespace quaverlin::mcp
