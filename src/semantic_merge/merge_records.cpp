/*
 * Turns a merge outcome into the flat records that go to the front end. engine_fields takes the
 * engine label and language from the report and sends each hunk through to_hunk_dto, while
 * line_count works on bare text.
 */
#include "semantic_merge/merge_records.hpp"

#include <algorithm>

namespace quaverlin::semantic_merge {

MergeHunkDto to_hunk_dto(const MergeHunk& hunk) {
  MergeHunkDto dto;
  dto.hunk_class = hunk.hunk_class;
  dto.resolution = hunk.resolution.state;
  dto.description = hunk.description;
  dto.node_kind = hunk.node_kind;
  dto.base_text = hunk.base_text;
  dto.ours_text = hunk.ours_text;
  dto.theirs_text = hunk.theirs_text;
  dto.merged_line_start = hunk.merged_line_start;
  dto.merged_line_end = hunk.merged_line_end;
  // A manual hunk goes out without a proposal even if its resolution holds text.
  if (hunk.resolution.state != ResolutionState::manual) dto.proposed_text = hunk.resolution.text;
  return dto;
}

EngineFields engine_fields(const FileMergeOutcome& outcome) {
  EngineFields out;
  if (!outcome.report) {
    out.engine = "text-fallback";
    return out;
  }
  out.engine = outcome.report->text_fallback ? "text-fallback" : "semantic";
  out.language = outcome.report->language;
  out.hunks.reserve(outcome.report->hunks.size());
  for (const auto& hunk : outcome.report->hunks) out.hunks.push_back(to_hunk_dto(hunk));
  return out;
}

std::uint32_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  auto n = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  // An unterminated last line counts too: "a\nb" has one line feed and gives 2, as does "a\nb\n".
  if (text.back() != '\n') ++n;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xFFFFFFFFu));
}

}  // namespace quaverlin::semantic_merge
