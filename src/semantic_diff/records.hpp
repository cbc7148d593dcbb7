#pragma once
// The records of a semantic file diff and of a unified file diff, declared
// on the record codec (keys in the order below). They are only ever written;
// the text form is the JSON value written out, so both agree.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "records/describe.hpp"

namespace quaverlin::semantic_diff {

using ByteRange = std::pair<std::uint32_t, std::uint32_t>;  // [start, end)

struct DiffOperation {
  std::string kind;  // "insert", "delete", "move", "rename"; "mode" (file_diff_reply.hpp)
  std::string description;
  std::optional<ByteRange> old_range;
  std::optional<ByteRange> new_range;
};
constexpr auto describe(records::tag<DiffOperation>) {
  using R = DiffOperation;
  return records::record<R>("DiffOperation", records::field("kind", &R::kind),
                            records::field("description", &R::description),
                            records::field("old_range", &R::old_range), records::field("new_range", &R::new_range));
}

// A line of one side. Its text is where it stands in that side's text, which
// the diff holds (`SemanticFileDiff::texts`): a row lives no longer than the
// diff or view it came in.
struct AlignedLine {
  std::uint32_t line_num = 0;  // from 1
  std::string_view content;
  std::uint32_t byte_offset = 0;
};
constexpr auto describe(records::tag<AlignedLine>) {
  using R = AlignedLine;
  return records::record<R>("AlignedLine", records::field("line_num", &R::line_num),
                            records::field("content", &R::content), records::field("byte_offset", &R::byte_offset));
}

struct InlineChange {
  std::uint32_t start = 0;  // characters from the start of the line's content
  std::uint32_t end = 0;
  std::string side;  // "old" or "new"
  friend bool operator==(const InlineChange&, const InlineChange&) = default;
};
constexpr auto describe(records::tag<InlineChange>) {
  using R = InlineChange;
  return records::record<R>("InlineChange", records::field("start", &R::start), records::field("end", &R::end),
                            records::field("side", &R::side));
}

struct AlignedLinePair {
  std::optional<AlignedLine> old_line;
  std::optional<AlignedLine> new_line;
  std::string kind;  // "context", "modified", "added", "deleted"
  std::vector<InlineChange> inline_changes;
  std::optional<std::uint32_t> move_id;
  // A modified row whose two lines differ in spacing or indentation alone.
  bool layout_only = false;
};
constexpr auto describe(records::tag<AlignedLinePair>) {
  using R = AlignedLinePair;
  return records::record<R>("AlignedLinePair", records::field("old_line", &R::old_line),
                            records::field("new_line", &R::new_line), records::field("kind", &R::kind),
                            records::field("inline_changes", &R::inline_changes),
                            records::field("move_id", &R::move_id).skip_if_none(),
                            records::field("layout_only", &R::layout_only).skip_if_false());
}

struct MoveInfo {
  std::uint32_t move_id = 0;
  std::uint16_t hue = 0;
  std::uint32_t old_line_start = 0;
  std::uint32_t old_line_end = 0;
  std::uint32_t new_line_start = 0;
  std::uint32_t new_line_end = 0;
  std::string description;
};
constexpr auto describe(records::tag<MoveInfo>) {
  using R = MoveInfo;
  return records::record<R>("MoveInfo", records::field("move_id", &R::move_id), records::field("hue", &R::hue),
                            records::field("old_line_start", &R::old_line_start),
                            records::field("old_line_end", &R::old_line_end),
                            records::field("new_line_start", &R::new_line_start),
                            records::field("new_line_end", &R::new_line_end),
                            records::field("description", &R::description));
}

struct ChangeRange {
  std::string side;  // "old" or "new"
  std::uint32_t start_byte = 0;
  std::uint32_t end_byte = 0;
  std::string kind;  // "insert", "delete", "update"
  std::optional<std::uint32_t> linked_range_idx;
};
constexpr auto describe(records::tag<ChangeRange>) {
  using R = ChangeRange;
  return records::record<R>("ChangeRange", records::field("side", &R::side),
                            records::field("start_byte", &R::start_byte), records::field("end_byte", &R::end_byte),
                            records::field("kind", &R::kind), records::field("linked_range_idx", &R::linked_range_idx));
}

// The two texts a diff's rows show their lines from, held apart from the
// diff: moving or copying the diff leaves the lines where they are.
struct DiffTexts {
  std::string old_text;
  std::string new_text;
};
std::shared_ptr<const DiffTexts> hold_texts(std::string_view old_text, std::string_view new_text);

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
  // Why the syntax path gave up, in words, when it did.
  std::optional<std::string> fallback_detail;
  // What the rows' lines are read from (not written out).
  std::shared_ptr<const DiffTexts> texts;
};
constexpr auto describe(records::tag<SemanticFileDiff>) {
  using R = SemanticFileDiff;
  return records::record<R>(
      "SemanticFileDiff", records::field("path", &R::path), records::field("old_content", &R::old_content),
      records::field("new_content", &R::new_content), records::field("content_truncated", &R::content_truncated),
      records::field("change_ranges", &R::change_ranges), records::field("operations", &R::operations),
      records::field("aligned_lines", &R::aligned_lines), records::field("additions", &R::additions),
      records::field("deletions", &R::deletions), records::field("diff_mode", &R::diff_mode),
      records::field("moves", &R::moves), records::field("old_scopes", &R::old_scopes),
      records::field("new_scopes", &R::new_scopes),
      records::field("fallback_reason", &R::fallback_reason).skip_if_none(),
      records::field("fallback_detail", &R::fallback_detail).skip_if_none());
}

// Consecutive unchanged rows of a view, each the same line on both sides:
// the rows from `at` (among all rows, in display order) on, the old side's
// lines numbered from `old_start`, the new side's from `new_start`.
struct ContextRun {
  std::uint32_t at = 0;
  std::uint32_t old_start = 0;
  std::uint32_t new_start = 0;
  std::vector<std::string_view> lines;  // in the view's texts
};
constexpr auto describe(records::tag<ContextRun>) {
  using R = ContextRun;
  return records::record<R>("ContextRun", records::field("at", &R::at), records::field("old_start", &R::old_start),
                            records::field("new_start", &R::new_start), records::field("lines", &R::lines));
}

// What a diff view shows of a semantic diff: the aligned rows carry every
// line it draws, so the two whole texts, their scopes and byte ranges stay
// behind (half the reply of a large file). The unchanged rows, most of a
// large file's, come as runs of lines, each line written once: the rows
// in `aligned_lines` are the others, and the view puts the runs back in
// between them.
struct SemanticDiffView {
  std::string path;
  bool content_truncated = false;
  std::vector<DiffOperation> operations;
  std::vector<AlignedLinePair> aligned_lines;
  std::vector<ContextRun> context_runs;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  std::string diff_mode;
  std::vector<MoveInfo> moves;
  std::optional<std::string> fallback_reason;
  std::optional<std::string> fallback_detail;
  // What the rows' and runs' lines are read from (not written out).
  std::shared_ptr<const DiffTexts> texts;
};
constexpr auto describe(records::tag<SemanticDiffView>) {
  using R = SemanticDiffView;
  return records::record<R>(
      "SemanticDiffView", records::field("path", &R::path), records::field("content_truncated", &R::content_truncated),
      records::field("operations", &R::operations), records::field("aligned_lines", &R::aligned_lines),
      records::field("context_runs", &R::context_runs), records::field("additions", &R::additions),
      records::field("deletions", &R::deletions), records::field("diff_mode", &R::diff_mode),
      records::field("moves", &R::moves), records::field("fallback_reason", &R::fallback_reason).skip_if_none(),
      records::field("fallback_detail", &R::fallback_detail).skip_if_none());
}

// Texts longer than this travel back without their contents.
inline constexpr std::size_t kContentLimit = 524'288;

// The two texts as a diff carries them: both, or, where either is longer
// than the limit, neither (and the diff says so). Past the limit nothing
// is copied.
void carry_contents(SemanticFileDiff& diff, std::string_view old_text, std::string_view new_text);

// The view's part of a diff, moved out of it.
SemanticDiffView view_of(SemanticFileDiff&& diff);

struct UnifiedFileDiff {
  std::string path;
  std::string diff;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
};
constexpr auto describe(records::tag<UnifiedFileDiff>) {
  using R = UnifiedFileDiff;
  return records::record<R>("UnifiedFileDiff", records::field("path", &R::path), records::field("diff", &R::diff),
                            records::field("additions", &R::additions), records::field("deletions", &R::deletions));
}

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
