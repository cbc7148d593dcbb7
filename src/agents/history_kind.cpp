#include "agents/history_kind.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "json/parse.hpp"
#include "text/lines.hpp"

namespace quaverlin::agents {
namespace {

// The kinds of agent whose histories `history` has the shape of, read in
// one pass: a Codex rollout's records each carry a "type" of its own set;
// Claude Code's carry the conversation's "sessionId" (not every one does);
// OpenCode's export is one document with its session's "info" and its
// "messages".
struct HistoryShape {
  bool codex = false;
  bool claude_code = false;
  bool opencode = false;

  [[nodiscard]] bool fits(std::string_view agent_type) const {
    return (agent_type == "codex" && codex) || (agent_type == "claude-code" && claude_code) ||
           (agent_type == "opencode" && opencode);
  }
};

HistoryShape history_shape(std::string_view history) {
  HistoryShape shape;
  // A one-record log is a JSON document too: it is read by its records
  // unless it is an export.
  if (auto whole = json::parse(history); whole && whole->is_object()) {
    const json::Value* info = whole->find("info");
    const json::Value* messages = whole->find("messages");
    shape.opencode = info && info->is_object() && messages && messages->is_array();
    if (shape.opencode) return shape;
  }
  static constexpr std::string_view kCodexTypes[] = {"session_meta", "turn_context", "response_item", "event_msg",
                                                     "compacted"};
  bool any = false;
  bool codex = true;
  bool named = false;
  for (const std::string_view line : text::split_lines_dropping_cr(history)) {
    if (line.find_first_not_of(" \t\f") == std::string_view::npos) continue;
    auto record = json::parse(line);
    if (!record || !record->is_object()) return shape;
    any = true;
    const json::Value* type = record->find("type");
    codex = codex && type != nullptr && type->is_string() &&
            std::ranges::find(kCodexTypes, type->as_string()) != std::end(kCodexTypes);
    const json::Value* session = record->find("sessionId");
    named = named || (session != nullptr && session->is_string());
  }
  shape.codex = any && codex;
  shape.claude_code = any && named;
  return shape;
}

}  // namespace

bool history_of_another_kind(std::string_view agent_type, std::string_view history) {
  const HistoryShape shape = history_shape(history);
  if (shape.fits(agent_type)) return false;
  return std::ranges::any_of(std::array<std::string_view, 3>{"codex", "claude-code", "opencode"},
                             [&](std::string_view other) { return other != agent_type && shape.fits(other); });
}

}  // namespace quaverlin::agents
