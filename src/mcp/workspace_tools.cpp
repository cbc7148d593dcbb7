#include "mcp/workspace_tools.hpp"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "environment/diff.hpp"
#include "environment/repository.hpp"
#include "environment/status.hpp"
#include "environment/workspace_semantic_summary.hpp"
#include "json/write.hpp"
#include "records/record.hpp"

namespace quaverlin::mcp {

namespace fs = std::filesystem;

std::uint64_t count_workspace_files(const fs::path& folder) {
  std::uint64_t count = 0;
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    auto current = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      const auto status = it->symlink_status(type_ec);
      if (type_ec) continue;
      if (fs::is_directory(status)) {
        pending.push_back(it->path());
      } else {
        ++count;
      }
    }
  }
  return count;
}

namespace {

bool has_git_entry(std::string_view directory) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(fs::path(directory) / ".git", ec)) && !ec;
}

// What the session's line in the list says about it.
struct SessionSummary {
  std::optional<std::string> title, branch_name, base_branch, pr_state, pr_url, issue_id, issue_title;
  std::optional<std::int64_t> pr_number;
};

std::optional<SessionSummary> read_session_summary(app::AppState& state, const std::string& session_id) {
  auto db = state.db().try_get();
  if (!db) return std::nullopt;
  auto row = db->pool->fetch_optional(
      "SELECT title, branch_name, base_branch, pr_number, pr_state, pr_url, issue_id, issue_title "
      "FROM sessions_v2 WHERE id = ? AND deleted_at IS NULL",
      {session_id}, [](db::Row& r) {
        return SessionSummary{r.optional_text("title"),    r.optional_text("branch_name"), r.optional_text("base_branch"),
                              r.optional_text("pr_state"), r.optional_text("pr_url"),      r.optional_text("issue_id"),
                              r.optional_text("issue_title"), r.optional_int64("pr_number")};
      });
  if (!row || !*row) return std::nullopt;
  return **row;
}

JsonRpcResponse git_checkout_status(const ToolCall& call, std::string_view directory) {
  auto repo = environment::open_repository(fs::path(directory));
  if (!repo) return call.failure("Failed to open repository: " + repo.error().display());
  auto status = environment::get_repo_status(repo->get(), std::nullopt);
  if (!status) return call.failure("Failed to get status: " + status.error().display());
  return call.text(json::to_pretty_string(records::to_value(*status)));
}

JsonRpcResponse timeline_managed_status(const ToolCall& call, std::string_view directory,
                                        const std::string& session_id) {
  const auto files = count_workspace_files(fs::path(directory));
  std::vector<std::string> lines;
  lines.push_back(fmt::format("Workspace status for session {} (timeline-managed):", prefix_of(session_id, 8)));
  if (auto s = read_session_summary(call.state, session_id)) {
    auto set = [](const std::optional<std::string>& v) { return v && !v->empty(); };
    if (set(s->title)) lines.push_back("Session: " + *s->title);
    if (set(s->branch_name)) lines.push_back("Branch: " + *s->branch_name);
    if (set(s->base_branch)) lines.push_back("Base branch: " + *s->base_branch);
    if (s->pr_number) {
      lines.push_back(fmt::format(
          "Pull request: #{} ({}){} - use `pr_diff` to see what reviewers see, `pr_review_threads` for open comments.",
          *s->pr_number, s->pr_state.value_or("open"), s->pr_url ? fmt::format(" ({})", *s->pr_url) : ""));
    }
    if (set(s->issue_id)) {
      lines.push_back("Issue: " + *s->issue_id + (s->issue_title ? ": " + *s->issue_title : ""));
    }
  }
  lines.push_back(fmt::format("{} files in workspace", files));
  lines.push_back("Use create_checkpoint to save changes.");
  return call.text(fmt::format("{}", fmt::join(lines, "\n")));
}

}  // namespace

JsonRpcResponse workspace_diff(const ToolCall& call) {
  auto directory = call.string_arg("directory");
  if (!directory) return call.error(kInvalidParams, "Missing directory argument");
  auto session = call.resolve_session(*directory);
  if (!session) return call.text(std::string(kNoActiveSession));
  if (!has_git_entry(*directory)) {
    // Comparing a folder without git against the session's base tree needs
    // the workspace comparison engine, which this build does not have yet.
    return call.failure("Failed to compute diff: comparing a timeline-managed folder is not available in this build");
  }
  auto repo = environment::open_repository(fs::path(*directory));
  if (!repo) return call.failure("Failed to open repository: " + repo.error().display());
  auto diff = environment::get_working_tree_diff(repo->get(), std::nullopt, 3);
  if (!diff) return call.failure("Failed to get diff: " + diff.error().display());
  return call.text(json::to_pretty_string(records::to_value(*diff)));
}

JsonRpcResponse workspace_semantic_summary(const ToolCall& call) {
  auto directory = call.string_arg("directory");
  if (!directory) return call.error(kInvalidParams, "Missing directory argument");
  auto session = call.resolve_session(*directory);
  if (!session) return call.text(std::string(kNoActiveSession));
  auto summary = environment::summarize_workspace_semantics({fs::path(*directory), call.string_arg("path")});
  return summary.failed ? call.failure(std::move(summary.text)) : call.text(std::move(summary.text));
}

JsonRpcResponse workspace_status(const ToolCall& call) {
  auto directory = call.string_arg("directory");
  if (!directory) return call.error(kInvalidParams, "Missing directory argument");
  auto session = call.resolve_session(*directory);
  if (!session) return call.text(std::string(kNoActiveSession));
  if (has_git_entry(*directory)) return git_checkout_status(call, *directory);
  return timeline_managed_status(call, *directory, session->session_id);
}

}  // namespace quaverlin::mcp
