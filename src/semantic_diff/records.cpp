#include "semantic_diff/records.hpp"

#include "json/write.hpp"

namespace quaverlin::semantic_diff {
namespace {

json::Value range_value(const std::optional<ByteRange>& range) {
  if (!range) return nullptr;
  return json::Array{json::Value(range->first), json::Value(range->second)};
}

template <class T>
json::Value list_value(const std::vector<T>& items) {
  json::Array out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

json::Value scopes_value(const std::vector<std::optional<std::string>>& scopes) {
  json::Array out;
  out.reserve(scopes.size());
  for (const auto& scope : scopes) out.push_back(scope ? json::Value(*scope) : json::Value(nullptr));
  return out;
}

}  // namespace

json::Value to_json(const DiffOperation& op) {
  return json::Object{{"kind", op.kind},
                      {"description", op.description},
                      {"old_range", range_value(op.old_range)},
                      {"new_range", range_value(op.new_range)}};
}

json::Value to_json(const std::optional<AlignedLine>& line) {
  if (!line) return nullptr;
  return json::Object{{"line_num", line->line_num}, {"content", line->content}, {"byte_offset", line->byte_offset}};
}

json::Value to_json(const InlineChange& change) {
  return json::Object{{"start", change.start}, {"end", change.end}, {"side", change.side}};
}

json::Value to_json(const AlignedLinePair& pair) {
  json::Object out{{"old_line", to_json(pair.old_line)},
                   {"new_line", to_json(pair.new_line)},
                   {"kind", pair.kind},
                   {"inline_changes", list_value(pair.inline_changes)}};
  if (pair.move_id) out.insert_or_assign("move_id", *pair.move_id);
  return out;
}

json::Value to_json(const MoveInfo& move) {
  return json::Object{{"move_id", move.move_id},
                      {"hue", static_cast<unsigned>(move.hue)},
                      {"old_line_start", move.old_line_start},
                      {"old_line_end", move.old_line_end},
                      {"new_line_start", move.new_line_start},
                      {"new_line_end", move.new_line_end},
                      {"description", move.description}};
}

json::Value to_json(const ChangeRange& range) {
  return json::Object{{"side", range.side},
                      {"start_byte", range.start_byte},
                      {"end_byte", range.end_byte},
                      {"kind", range.kind},
                      {"linked_range_idx", range.linked_range_idx ? json::Value(*range.linked_range_idx)
                                                                  : json::Value(nullptr)}};
}

json::Value to_json(const SemanticFileDiff& diff) {
  json::Object out{{"path", diff.path},
                   {"old_content", diff.old_content},
                   {"new_content", diff.new_content},
                   {"content_truncated", diff.content_truncated},
                   {"change_ranges", list_value(diff.change_ranges)},
                   {"operations", list_value(diff.operations)},
                   {"aligned_lines", list_value(diff.aligned_lines)},
                   {"additions", diff.additions},
                   {"deletions", diff.deletions},
                   {"diff_mode", diff.diff_mode},
                   {"moves", list_value(diff.moves)},
                   {"old_scopes", scopes_value(diff.old_scopes)},
                   {"new_scopes", scopes_value(diff.new_scopes)}};
  if (diff.fallback_reason) out.insert_or_assign("fallback_reason", *diff.fallback_reason);
  return out;
}

json::Value to_json(const UnifiedFileDiff& diff) {
  return json::Object{
      {"path", diff.path}, {"diff", diff.diff}, {"additions", diff.additions}, {"deletions", diff.deletions}};
}

std::string to_json_text(const SemanticFileDiff& diff) { return json::to_string(to_json(diff)); }
std::string to_json_text(const UnifiedFileDiff& diff) { return json::to_string(to_json(diff)); }

}  // namespace quaverlin::semantic_diff
