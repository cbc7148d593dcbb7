#include "mcp/check_tools.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "environment/git_library.hpp"
#include "environment/repository.hpp"
#include "forge/api_base.hpp"
#include "forge/checks.hpp"
#include "forge/pull_requests.hpp"
#include "forge_commands/forge_resolution.hpp"
#include "logging/logger.hpp"
#include "mcp/check_status_text.hpp"
#include "mcp/output_cap.hpp"
#include "mcp/review_connection.hpp"
#include "mcp/review_tool_params.hpp"
#include "mcp/tool_params.hpp"
#include "session_registry/session_manager.hpp"
#include "session_workspace/session_worktree.hpp"

namespace quaverlin::mcp {
namespace {

auto check_log() { return logging::logger("quaverlin_lib::mcp::check_tools"); }

std::string view_link(const std::optional<std::string>& url) { return url ? " View it at: " + *url : std::string(); }

// The longest end of `text` within `limit` bytes that splits no character.
std::string_view utf8_suffix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t start = text.size() - limit;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

JsonRpcResponse check_log_answer(const ToolCall& call, const forge::ForgeClient& client,
                                 const std::vector<forge::CheckStatus>& checks, const std::string& name) {
  const forge::CheckStatus* match = nullptr;
  for (const auto& check : checks) {
    if (check.name == name) {
      match = &check;
      break;
    }
  }
  if (match == nullptr) {
    std::string names;
    for (const auto& check : checks) {
      if (!names.empty()) names += ", ";
      names += check.name;
    }
    return call.failure("No check named '" + name + "' found. Available checks: " + names);
  }
  if (!match->id) {
    return call.text("Build logs are not directly available for '" + name + "' on this Git provider." +
                     view_link(match->url));
  }
  auto log = forge::forge_check_log_tail(client, *match->id);
  if (!log) return call.failure("Failed to fetch build log for '" + name + "': " + log.error().display());
  const std::string head = "# Build log for: " + match->name + "\n**Status:** " + match->status + "\n\n";
  constexpr std::string_view kOpen = "```\n";
  constexpr std::string_view kClose = "```";
  if (head.size() + kOpen.size() + log->size() + kClose.size() <= kToolOutputCap) {
    return call.text(head + std::string(kOpen) + *log + std::string(kClose));
  }
  // Its last lines may still be megabytes (progress meters joined by "\r",
  // a one-line dump): the end is kept, where a failure is told.
  const std::string note = fmt::format("[output truncated at {} bytes \u2014 only the end of the log is shown.{}]\n",
                                       kToolOutputCap, view_link(match->url));
  const std::size_t frame = head.size() + note.size() + kOpen.size() + kClose.size();
  const std::size_t room = kToolOutputCap - std::min(kToolOutputCap, frame);
  return call.text(head + note + std::string(kOpen) + std::string(utf8_suffix(*log, room)) + std::string(kClose));
}

}  // namespace

std::optional<std::string> session_head_sha(app::AppState& state, const SessionRef& session) {
  // The session's own worktree, never the project's checkout in its place.
  auto work_dir = session_workspace::require_session_worktree(state, session.session_id);
  if (!work_dir) return std::nullopt;
  auto repo = environment::open_work_tree_at(*work_dir);
  if (!repo) return std::nullopt;
  auto commit = environment::head_commit(repo->get());
  if (!commit) return std::nullopt;
  return environment::oid_hex(*git_commit_id(commit->get()));
}

JsonRpcResponse list_checks(const ToolCall& call) {
  auto params = read_tool_params<ListChecksParams>(call, "Missing parameters");
  if (!params) return params.error();
  auto session = call.resolve_session(params->directory);
  if (!session) return unmanaged_directory_error(call, params->directory);
  auto resolved = forge_commands::resolve_forge_client(call.state, session->project_id,
                                                       forge_commands::RenewalEvents::quiet);
  if (!resolved) return call.failure("Failed to connect to the Git provider: " + resolved.error().display());
  const auto& client = resolved->client;
  auto registry = call.state.sessions();
  auto entry = registry ? registry->get_session_state(session->session_id) : std::nullopt;
  if (!entry) return call.failure("Session not found: " + session->session_id);

  std::string head;
  if (entry->pr_number) {
    auto detail = forge::forge_get_pull_request_detail(client, *entry->pr_number);
    if (!detail) return call.failure("Failed to fetch PR details: " + detail.error().display());
    head = std::move(detail->head_sha);
  } else {
    auto local = session_head_sha(call.state, *session);
    if (!local) return call.failure("Could not determine HEAD commit SHA.");
    head = std::move(*local);
  }
  // The commit goes into the request path as one segment (Bitbucket names a
  // pull request's head by its branch when it has no commit).
  if (head.empty() || head == "." || head == "..") return call.failure("Could not determine HEAD commit SHA.");

  // Raw: the forge layer encodes it where it goes. A pull request's own
  // checks go by its number where the forge keeps them so (a GitLab merge
  // request's pipelines, which may run in a fork or on a merge commit).
  auto checks = forge::forge_list_pull_request_checks(client, head, entry->pr_number);
  if (!checks) return call.failure("Failed to fetch checks: " + checks.error().display());
  if (params->name) return check_log_answer(call, client, *checks, *params->name);
  auto report = format_check_statuses(forge_label(client), head, *checks);
  check_log()->info("MCP: list_checks returned {} checks for {} (session {})", checks->size(), prefix_of(head, 8),
                    session->session_id);
  return call.text(std::move(report));
}

}  // namespace quaverlin::mcp
