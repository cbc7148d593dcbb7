#include "semantic_diff/records.hpp"

#include "json/write.hpp"
#include "records/json_text.hpp"
#include "records/record.hpp"

namespace quaverlin::semantic_diff {

json::Value to_json(const DiffOperation& op) { return records::to_value(op); }
json::Value to_json(const std::optional<AlignedLine>& line) { return records::to_value(line); }
json::Value to_json(const InlineChange& change) { return records::to_value(change); }
json::Value to_json(const AlignedLinePair& pair) { return records::to_value(pair); }
json::Value to_json(const MoveInfo& move) { return records::to_value(move); }
json::Value to_json(const ChangeRange& range) { return records::to_value(range); }
json::Value to_json(const SemanticFileDiff& diff) { return records::to_value(diff); }
json::Value to_json(const UnifiedFileDiff& diff) { return records::to_value(diff); }

std::string to_json_text(const SemanticFileDiff& diff) { return records::json_text(diff); }
std::string to_json_text(const UnifiedFileDiff& diff) { return records::json_text(diff); }

SemanticDiffView view_of(SemanticFileDiff&& diff) {
  return SemanticDiffView{std::move(diff.path),          diff.content_truncated,
                          std::move(diff.operations),    std::move(diff.aligned_lines),
                          diff.additions,                diff.deletions,
                          std::move(diff.diff_mode),     std::move(diff.moves),
                          std::move(diff.fallback_reason), std::move(diff.fallback_detail)};
}

}  // namespace quaverlin::semantic_diff
