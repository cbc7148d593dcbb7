/*
 * Turns a session's checkpoints into a text listing or a JSON graph. Both tools go the same way:
 * check the directory argument, let the call name the session, load the rows, then format them,
 * and a failure on that way ends the call with its own answer. Rows come from the session's
 * worktree when it is present on this device, else from the project's repository. The graph also
 * asks for the current checkpoint id, with the same test for a worktree. Nothing is kept between
 * calls.
 */
#include "mcp/timeline_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "db/session_state.hpp"
#include "environment/repository.hpp"
#include "json/write.hpp"
#include "paths/paths.hpp"
#include "substrate/checkpoint/list_checkpoints.hpp"
#include "substrate/ids.hpp"

namespace quaverlin::mcp {

namespace fs = std::filesystem;
using substrate::checkpoint::SessionCheckpointRow;

// Numbers out of range are pulled in rather than refused: -5 and 0 give 1, 5000 gives 1000. An
// unsigned number above INT64_MAX does not fit the signed type, so it keeps the default 20 instead
// of becoming 1000. A string or a fraction keeps 20 as well.
std::int64_t timeline_limit(const json::Value* limit) {
  std::int64_t value = 20;
  if (limit != nullptr) {
    if (limit->kind() == json::Kind::negative_integer) {
      value = limit->as_negative();
    } else if (limit->kind() == json::Kind::unsigned_integer &&
               limit->as_unsigned() <= static_cast<std::uint64_t>(INT64_MAX)) {
      value = static_cast<std::int64_t>(limit->as_unsigned());
    }
  }
  return std::clamp<std::int64_t>(value, 1, 1000);
}

namespace {

// Only derives the path from the id; worktree_present tells whether anything is there.
fs::path session_worktree(const std::string& session_id) {
  return paths::quaverlin_home_dir() / "w" / substrate::short_sid_for(session_id);
}

// The .git entry may be a folder or, as in a linked git worktree, a file. symlink_status does not
// follow a link, so a dangling .git link still counts as present. With the error_code overloads an
// unreadable path answers false instead of throwing.
bool worktree_present(const fs::path& worktree) {
  std::error_code ec;
  if (!fs::is_directory(worktree, ec)) return false;
  return fs::exists(fs::symlink_status(worktree / ".git", ec)) && !ec;
}

// The session's checkpoints, newest first. A failed listing is no empty
// timeline: the checkpoints may well be there.
Result<std::vector<SessionCheckpointRow>> load_session_checkpoints(const ToolCall& call, const SessionRef& session,
                                                                   std::optional<std::int64_t> limit) {
  // A worktree that is present settles the source: when listing it fails, that failure is returned
  // and the project's repository is not tried.
  const auto worktree = session_worktree(session.session_id);
  if (worktree_present(worktree)) {
    return substrate::checkpoint::list_substrate_checkpoints(worktree, session.session_id, limit);
  }
  // Without a worktree on this device the project's repository holds the refs.
  auto path = project_path(call.state, session.project_id);
  if (!path) return fail(AppError::not_found("the session's project has no folder"));
  auto repo = environment::open_repository(fs::path(*path));
  if (!repo) return fail(std::move(repo.error()));
  // `repo` owns the handle and must stay alive during this call, which only borrows it.
  return substrate::checkpoint::list_checkpoints_in(repo->get(), session.session_id, limit);
}

// Unlike the listing, a failed lookup here is not reported: the graph is still sent, with a null
// current_checkpoint_id and is_latest false on its nodes.
std::optional<std::string> current_checkpoint_id(const ToolCall& call, const std::string& session_id) {
  const auto worktree = session_worktree(session_id);
  if (worktree_present(worktree)) {
    auto repo = environment::open_repository(worktree);
    if (!repo) return std::nullopt;
    auto head = environment::get_head_oid(repo->get());
    if (!head) return std::nullopt;
    return environment::oid_hex(*head);
  }
  auto db = call.state.db().try_get();
  if (!db) return std::nullopt;
  auto row = db::fetch_session_transactional_state(*db->pool, session_id);
  if (!row || !*row) return std::nullopt;
  return (*row)->current_checkpoint_id;
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

JsonRpcResponse timeline_log(const ToolCall& call) {
  auto directory = call.string_arg("directory");
  if (!directory) return call.error(kInvalidParams, "Missing directory argument");
  const auto limit = timeline_limit(call.arg("limit"));
  auto session = call.resolve_session(*directory);
  if (!session) return call.no_session();
  const auto listed = load_session_checkpoints(call, *session, limit);
  if (!listed) return call.failure("timeline_log failed: " + listed.error().display());
  const auto& rows = *listed;
  // The count is of the rows loaded under the limit, not of all checkpoints the session may have.
  std::string text = fmt::format("Timeline for session {} ({} entries):", prefix_of(session->session_id, 8), rows.size());
  if (rows.empty()) {
    text += "\n  No checkpoints yet. Use create_checkpoint to save a point worth returning to.";
  }
  for (const auto& row : rows) {
    text += fmt::format("\n  {} [{}] {} ({})", prefix_of(row.id, 8), row.kind, prefix_of(row.head_oid, 8),
                        row.created_at);
  }
  return call.text(std::move(text));
}

JsonRpcResponse timeline_graph(const ToolCall& call) {
  auto directory = call.string_arg("directory");
  if (!directory) return call.error(kInvalidParams, "Missing directory argument");
  auto session = call.resolve_session(*directory);
  if (!session) return call.no_session();
  // No limit here: a shortened list could leave a parent_id naming a node that is not in the
  // graph.
  const auto listed = load_session_checkpoints(call, *session, std::nullopt);
  if (!listed) return call.failure("timeline_graph failed: " + listed.error().display());
  const auto& rows = *listed;
  // An empty timeline reports a null current id without opening a repository or asking the
  // database.
  const auto current = rows.empty() ? std::nullopt : current_checkpoint_id(call, session->session_id);
  json::Array nodes;
  nodes.reserve(rows.size());
  for (const auto& row : rows) {
    json::Object node;
    node.insert_or_assign("id", row.id);
    node.insert_or_assign("parent_id", optional_text(row.parent_checkpoint_id));
    node.insert_or_assign("kind", row.kind);
    node.insert_or_assign("title", optional_text(row.title));
    node.insert_or_assign("description", optional_text(row.description));
    node.insert_or_assign("created_at", row.created_at);
    node.insert_or_assign("is_latest", current.has_value() && *current == row.id);
    nodes.emplace_back(std::move(node));
  }
  json::Object graph;
  graph.insert_or_assign("session_id", session->session_id);
  graph.insert_or_assign("current_checkpoint_id", optional_text(current));
  // The size has to be read before `nodes` is moved into the graph below.
  graph.insert_or_assign("checkpoint_count", static_cast<std::uint64_t>(nodes.size()));
  graph.insert_or_assign("nodes", std::move(nodes));
  return call.text(json::to_pretty_string(graph));
}

}  // namespace quaverlin::mcp
