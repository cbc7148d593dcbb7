#include "mcp/excavator_tools.hpp"

#include <chrono>

#include "events/event_names.hpp"
#include "ids/random_ids.hpp"
#include "json/write.hpp"
#include "logging/logger.hpp"
#include "mcp/excavator.hpp"
#include "time/clock.hpp"

namespace quaverlin::mcp {

namespace {

struct DirectoryParams {
  std::string directory;
};
constexpr auto describe(records::tag<DirectoryParams>) {
  return records::record<DirectoryParams>("DirectoryParams", records::field("directory", &DirectoryParams::directory));
}

struct ExcavatorAddParams {
  std::string directory;
  std::string title;
  std::string description;
  std::string file;
  std::uint32_t start_line = 0;
  std::optional<std::uint32_t> end_line;
  std::string severity;
  std::uint8_t confidence = 0;
};
constexpr auto describe(records::tag<ExcavatorAddParams>) {
  using R = ExcavatorAddParams;
  using records::field;
  return records::record<R>("ExcavatorAddParams", field("directory", &R::directory), field("title", &R::title),
                            field("description", &R::description), field("file", &R::file),
                            field("start_line", &R::start_line), field("end_line", &R::end_line),
                            field("severity", &R::severity), field("confidence", &R::confidence));
}

template <class Params>
std::expected<Params, JsonRpcResponse> read_params(const ToolCall& call) {
  if (!call.arguments) return std::unexpected(call.error(kInvalidParams, "Missing parameters"));
  auto params = records::from_value<Params>(*call.arguments);
  if (!params) return std::unexpected(call.error(kInvalidParams, "Invalid parameters: " + params.error().to_string()));
  return std::move(*params);
}

std::int64_t now_millis() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace

JsonRpcResponse excavator_list(const ToolCall& call) {
  auto params = read_params<DirectoryParams>(call);
  if (!params) return params.error();
  auto session = call.resolve_session(params->directory);
  if (!session) return unmanaged_directory_error(call, params->directory);
  auto status = excavator_registry().status(session->session_id);
  if (!status) return call.text(R"({"active": false, "bugs": [], "known_issues": []})");
  return call.text(json::to_string(excavator_status_value(*status)));
}

JsonRpcResponse excavator_add(const ToolCall& call) {
  auto params = read_params<ExcavatorAddParams>(call);
  if (!params) return params.error();
  auto session = call.resolve_session(params->directory);
  if (!session) return unmanaged_directory_error(call, params->directory);
  ExcavatorBug bug{ids::new_uuid_v4(),
                   params->title,
                   params->description,
                   params->file,
                   params->start_line,
                   params->end_line,
                   params->severity,
                   static_cast<std::uint8_t>(std::min<int>(params->confidence, 100)),
                   "",
                   now_millis()};
  auto count = excavator_registry().record_bug(session->session_id, bug);
  if (!count) return call.error(kInternalError, "No active excavator session found for this directory");
  call.state.events().emit_json(events::names::excavator_bug_found,
                                payload_json(ExcavatorBugFoundPayload{session->session_id, bug}));
  logging::logger("quaverlin_lib::mcp::excavator")
      ->info("Excavator: bug added for session {} \xE2\x80\x94 {} (total: {})", session->session_id, bug.title, *count);
  return call.text("Bug reported successfully. ID: " + bug.id + ". Total bugs found: " + std::to_string(*count) + ".");
}

}  // namespace quaverlin::mcp
