#pragma once
// The records of a semantic file diff and of a unified file diff. They are
// only ever written: each has one writer to a JSON value (keys in the order
// below) and the text form is that value written out, so both agree.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/value.hpp"

namespace quaverlin::semantic_diff {

using ByteRange = std::pair<std::uint32_t, std::uint32_t>;  // [start, end)

struct DiffOperation {
  std::string kind;  // "insert", "delete", "move", "rename"
  std::string description;
  std::optional<ByteRange> old_range;
  std::optional<ByteRange> new_range;
};

struct AlignedLine {
  std::uint32_t line_num = 0;  // from 1
  std::string content;
  std::uint32_t byte_offset = 0;
};

struct InlineChange {
  std::uint32_t start = 0;  // characters from the start of the line's content
  std::uint32_t end = 0;
  std::string side;  // "old" or "new"
  friend bool operator==(const InlineChange&, const InlineChange&) = default;
};

struct AlignedLinePair {
  std::optional<AlignedLine> old_line;
  std::optional<AlignedLine> new_line;
  std::string kind;  // "context", "modified", "added", "deleted"
  std::vector<InlineChange> inline_changes;
  std::optional<std::uint32_t> move_id;
};

struct MoveInfo {
  std::uint32_t move_id = 0;
  std::uint16_t hue = 0;
  std::uint32_t old_line_start = 0;
  std::uint32_t old_line_end = 0;
  std::uint32_t new_line_start = 0;
  std::uint32_t new_line_end = 0;
  std::string description;
};

struct ChangeRange {
  std::string side;  // "old" or "new"
  std::uint32_t start_byte = 0;
  std::uint32_t end_byte = 0;
  std::string kind;  // "insert", "delete", "update"
  std::optional<std::uint32_t> linked_range_idx;
};

struct SemanticFileDiff {
  std::string path;
  std::string old_content;
  std::string new_content;
  bool content_truncated = false;
  std::vector<ChangeRange> change_ranges;
  std::vector<DiffOperation> operations;
  std::vector<AlignedLinePair> aligned_lines;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  std::string diff_mode;  // "semantic" or "token"
  std::vector<MoveInfo> moves;
  std::vector<std::optional<std::string>> old_scopes;
  std::vector<std::optional<std::string>> new_scopes;
  std::optional<std::string> fallback_reason;
};

struct UnifiedFileDiff {
  std::string path;
  std::string diff;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
};

json::Value to_json(const DiffOperation& op);
json::Value to_json(const std::optional<AlignedLine>& line);  // null when absent
json::Value to_json(const InlineChange& change);
json::Value to_json(const AlignedLinePair& pair);
json::Value to_json(const MoveInfo& move);
json::Value to_json(const ChangeRange& range);
json::Value to_json(const SemanticFileDiff& diff);
json::Value to_json(const UnifiedFileDiff& diff);

std::string to_json_text(const SemanticFileDiff& diff);
std::string to_json_text(const UnifiedFileDiff& diff);

}  // namespace quaverlin::semantic_diff
