/*
 * Writes diff records out as JSON through the record codec, and reduces a finished diff to what a
 * view shows. The lines in rows and runs are views into the diff's shared texts, so whatever
 * carries them must also hold that pointer. view_of passes it on when it takes a diff apart.
 */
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

namespace {

// A row the view draws as a plain unchanged line: the same text on both
// sides, nothing marked, moved or muted.
bool plain_context(const AlignedLinePair& row) {
  // A run keeps only line texts and starting numbers, so a row with a move, a layout mark or
  // inline changes must stay a full row or lose them.
  return row.kind == "context" && row.old_line && row.new_line && !row.move_id && !row.layout_only &&
         row.inline_changes.empty() && row.old_line->content == row.new_line->content;
}

}  // namespace

// Copies both texts. Lines meant to live as long as the result must be cut from its strings, not
// from the arguments.
std::shared_ptr<const DiffTexts> hold_texts(std::string_view old_text, std::string_view new_text) {
  return std::make_shared<const DiffTexts>(DiffTexts{std::string(old_text), std::string(new_text)});
}

void carry_contents(SemanticFileDiff& diff, std::string_view old_text, std::string_view new_text) {
  // A text of exactly 524288 bytes is still carried; one byte more on either side drops both.
  if (old_text.size() > kContentLimit || new_text.size() > kContentLimit) {
    diff.old_content.clear();
    diff.new_content.clear();
    diff.content_truncated = true;
    return;
  }
  diff.old_content = std::string(old_text);
  diff.new_content = std::string(new_text);
}

SemanticDiffView view_of(SemanticFileDiff&& diff) {
  // The texts pointer is copied, not moved, so the diff's own lines stay readable too.
  SemanticDiffView view{std::move(diff.path),          diff.content_truncated,
                        std::move(diff.operations),    {},
                        {},                            diff.additions,
                        diff.deletions,                std::move(diff.diff_mode),
                        std::move(diff.moves),         std::move(diff.fallback_reason),
                        std::move(diff.fallback_detail), diff.texts};
  auto& rows = diff.aligned_lines;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& row = rows[i];
    if (!plain_context(row)) {
      view.aligned_lines.push_back(std::move(row));
      continue;
    }
    // A run goes on while the lines follow each other on both sides.
    ContextRun* run = view.context_runs.empty() ? nullptr : &view.context_runs.back();
    // With rows 0 and 1 plain, row 2 added and row 3 plain (old 3, new 4), the run at 0 holds two
    // lines; 0 + 2 is not 3, so a new run starts at 3.
    if (!run || run->at + run->lines.size() != i || run->old_start + run->lines.size() != row.old_line->line_num ||
        run->new_start + run->lines.size() != row.new_line->line_num) {
      run = &view.context_runs.emplace_back(
          ContextRun{static_cast<std::uint32_t>(i), row.old_line->line_num, row.new_line->line_num, {}});
    }
    // The old line stands for both sides, as plain_context found their contents equal.
    run->lines.push_back(row.old_line->content);
  }
  return view;
}

}  // namespace quaverlin::semantic_diff
