#include "semantic_diff/records.hpp"

#include "json/write.hpp"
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

std::string to_json_text(const SemanticFileDiff& diff) { return json::to_string(to_json(diff)); }
std::string to_json_text(const UnifiedFileDiff& diff) { return json::to_string(to_json(diff)); }

}  // namespace quaverlin::semantic_diff
