/*
 * Settles which session and project a tool call speaks for, and reads its arguments. A session
 * token outranks the directory, which then only has to fit that session. The lookups answer
 * nothing both on failure and on refusal, so a tool body cannot tell the two apart.
 */
#include "mcp/tool_context.hpp"

namespace quaverlin::mcp {

// Resolving comes first, so the session lookup and the folder check judge the same path. The
// folder check also runs when the directory itself named the session, because it supplies the root
// that tools open: a call from src inside a worktree gets the worktree's root.
std::optional<CallerSession> ToolCall::resolve_session(std::string_view directory) const {
  const auto resolved = resolve_directory(directory);
  if (!resolved) return std::nullopt;
  auto session = caller_session ? find_live_session(state, *caller_session)
                                : resolve_session_for_directory(state, resolved->string());
  if (!session) return std::nullopt;
  auto folder = session_folder_root(state, *session, *resolved);
  if (!folder) return std::nullopt;
  return CallerSession{*session, std::move(folder->root), folder->repository};
}

std::optional<std::string> ToolCall::find_project(std::string_view directory) const {
  auto project = find_project_for_directory(state, directory);
  if (!project || !caller_session) return project;
  // A session token reaches only its own project.
  auto db = state.db().try_get();
  if (!db) return std::nullopt;
  auto own = db->pool->fetch_optional("SELECT project_id FROM sessions_v2 WHERE id = ? AND deleted_at IS NULL",
                                      {*caller_session}, [](db::Row& r) { return r.text("project_id"); });
  // Refused when the query fails, when no live session has the token's id, or when that session
  // belongs to another project.
  if (!own || !*own || **own != *project) return std::nullopt;
  return project;
}

// The pointer reaches into `arguments`, so it must not outlive them.
const json::Value* ToolCall::arg(std::string_view key) const {
  return arguments ? arguments->find(key) : nullptr;
}

std::optional<std::string> ToolCall::string_arg(std::string_view key) const {
  const auto* value = arg(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

JsonRpcResponse unmanaged_directory_error(const ToolCall& call, std::string_view directory) {
  return call.failure(
      "This directory is not managed by Quaverlin. The Quaverlin MCP server only handles directories with an active "
      "session in the Quaverlin application. You should not retry this tool call. Directory: " +
      std::string(directory));
}

namespace {

// The length of a white-space character at `text[i]`, 0 when there is none.
std::size_t space_at(std::string_view text, std::size_t i) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and match none of
  // the tests below.
  const auto c = static_cast<unsigned char>(text[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // Past the end this yields 0, which no test accepts, so a character cut short is not white
  // space.
  auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
  if (c == 0xC2 && (next(1) == 0x85 || next(1) == 0xA0)) return 2;
  if (c == 0xE1 && next(1) == 0x9A && next(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && next(1) == 0x80) {
    const auto d = next(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && next(1) == 0x81 && next(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && next(1) == 0x80 && next(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The length of a white-space character ending at `end` (exclusive), 0 when none.
std::size_t space_before(std::string_view text, std::size_t end) {
  // Tries each possible start: for a text ending in E3 80 80, lengths 1 and 2 begin on a
  // continuation byte and fail, length 3 matches. The length must be equal because space_at sees
  // the whole text and could match bytes beyond `end`.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_at(text, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::optional<std::string> ToolCall::trimmed_arg(std::string_view key) const {
  auto value = string_arg(key);
  if (!value) return std::nullopt;
  auto trimmed = trim_unicode_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  // For a text of white space alone `begin` has already reached the end, so this loop is skipped
  // and the result is empty.
  while (end > begin) {
    auto n = space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return std::string(text.substr(begin, end - begin));
}

// substr stops at the end of a shorter text, but counts bytes: a non-ASCII character could be cut
// in two.
std::string prefix_of(std::string_view text, std::size_t n) { return std::string(text.substr(0, n)); }

}  // namespace quaverlin::mcp
