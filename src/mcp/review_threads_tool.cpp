/*
 * Answers the call in a fixed sequence: read the directory, connect to the forge, fetch the pull
 * request, fetch its threads, work out their states, format. A step that reports an error ends the
 * call with its own response, so no partial report is sent.
 */
#include "mcp/review_threads_tool.hpp"

#include "forge/pull_requests.hpp"
#include "forge/review_threads.hpp"
#include "logging/logger.hpp"
#include "mcp/review_connection.hpp"
#include "mcp/review_threads_report.hpp"
#include "mcp/tool_params.hpp"

namespace quaverlin::mcp {

JsonRpcResponse get_review_threads(const ToolCall& call) {
  auto params = read_tool_params<DirectoryParams>(call, "Missing directory parameter");
  if (!params) return params.error();
  auto forge = connect_session_forge(call, params->directory);
  if (!forge) return std::move(forge.error());
  auto detail = forge::forge_get_pull_request_detail(forge->client, forge->pr_number);
  if (!detail) return call.failure("Failed to fetch PR details: " + detail.error().display());
  auto threads = forge::forge_list_review_threads(forge->client, forge->pr_number);
  if (!threads) return call.failure("Failed to fetch review threads: " + threads.error().display());
  // Needs the pull request's author, hence the details fetched first. It must also come before the
  // report is formatted, which counts a thread without a derived status as open.
  for (auto& thread : *threads) forge::detect_thread_marker_state(thread, detail->author);
  auto report = format_review_threads_report(forge->pr_number, detail->title, *threads);
  logging::logger("quaverlin_lib::mcp::pr_review_tools")
      ->info("MCP: get_review_threads returned {} threads for PR #{} (session {})", threads->size(), forge->pr_number,
             forge->session_id);
  return call.text(std::move(report));
}

}  // namespace quaverlin::mcp
