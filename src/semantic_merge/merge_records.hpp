#pragma once
// What one file's three-way merge produces: the outcome kept by the callers
// that rewrite commits, the report of a content merge with its hunks, and the
// records that carry a merge to the front end.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "records/describe.hpp"

namespace quaverlin::semantic_merge {

// The file-level case settled without a content merge.
enum class StructuralCase : std::uint8_t {
  converged = 0,
  both_deleted = 1,
  theirs_only = 2,
  ours_only = 3,
  ours_deleted_theirs_unchanged = 4,
  theirs_deleted_ours_unchanged = 5,
  ours_deleted_theirs_modified = 6,
  theirs_deleted_ours_modified = 7,
  ours_added = 8,
  theirs_added = 9,
};
constexpr auto describe(records::tag<StructuralCase>) {
  using E = StructuralCase;
  return records::enumeration<E>("StructuralCase", {{E::converged, "converged"},
                                                    {E::both_deleted, "both-deleted"},
                                                    {E::theirs_only, "theirs-only"},
                                                    {E::ours_only, "ours-only"},
                                                    {E::ours_deleted_theirs_unchanged, "ours-deleted-theirs-unchanged"},
                                                    {E::theirs_deleted_ours_unchanged, "theirs-deleted-ours-unchanged"},
                                                    {E::ours_deleted_theirs_modified, "ours-deleted-theirs-modified"},
                                                    {E::theirs_deleted_ours_modified, "theirs-deleted-ours-modified"},
                                                    {E::ours_added, "ours-added"},
                                                    {E::theirs_added, "theirs-added"}});
}

enum class HunkClass : std::uint8_t {
  identical = 0,
  disjoint_subtree = 1,
  move_plus_edit = 2,
  scaffold_plus_content = 3,
  rename_propagation = 4,
  reformat_plus_edit = 5,
  overlap_additive = 6,
  overlap_modified = 7,
  structural_contradiction = 8,
  unparseable = 9,
};
constexpr auto describe(records::tag<HunkClass>) {
  using E = HunkClass;
  return records::enumeration<E>("HunkClass", {{E::identical, "identical"},
                                               {E::disjoint_subtree, "disjoint-subtree"},
                                               {E::move_plus_edit, "move-plus-edit"},
                                               {E::scaffold_plus_content, "scaffold-plus-content"},
                                               {E::rename_propagation, "rename-propagation"},
                                               {E::reformat_plus_edit, "reformat-plus-edit"},
                                               {E::overlap_additive, "overlap-additive"},
                                               {E::overlap_modified, "overlap-modified"},
                                               {E::structural_contradiction, "structural-contradiction"},
                                               {E::unparseable, "unparseable"}});
}
// The six classes the merge applies by itself.
[[nodiscard]] constexpr bool is_auto_applied(HunkClass c) { return static_cast<std::uint8_t>(c) <= 5; }

enum class ResolutionState : std::uint8_t { applied = 0, suggested = 1, manual = 2 };
constexpr auto describe(records::tag<ResolutionState>) {
  using E = ResolutionState;
  return records::enumeration<E>("ResolutionState",
                                 {{E::applied, "applied"}, {E::suggested, "suggested"}, {E::manual, "manual"}});
}

// applied: `text` went into the merged text; suggested: `text` is only
// proposed; manual: no text.
struct HunkResolution {
  ResolutionState state = ResolutionState::manual;
  std::optional<std::string> text;
};

struct MergeHunk {
  HunkResolution resolution;
  std::string base_text;
  std::string ours_text;
  std::string theirs_text;
  std::string description;
  std::optional<std::string> node_kind;
  std::uint32_t merged_line_start = 0;
  std::uint32_t merged_line_end = 0;
  HunkClass hunk_class = HunkClass::overlap_modified;
};

struct SemanticMergeReport {
  std::string path;
  std::string merged_text;
  std::vector<MergeHunk> hunks;
  std::optional<std::string> language;
  bool text_fallback = false;
  bool clean = true;
};

struct FileMergeOutcome {
  std::string description;
  std::optional<std::string> merged_text;
  std::optional<SemanticMergeReport> report;
  bool clean = true;
  std::optional<StructuralCase> structural_case;
};

struct MergeHunkDto {
  HunkClass hunk_class = HunkClass::overlap_modified;
  ResolutionState resolution = ResolutionState::manual;
  std::string description;
  std::optional<std::string> node_kind;
  std::string base_text;
  std::string ours_text;
  std::string theirs_text;
  std::uint32_t merged_line_start = 0;
  std::uint32_t merged_line_end = 0;
  std::optional<std::string> proposed_text;
};
constexpr auto describe(records::tag<MergeHunkDto>) {
  using R = MergeHunkDto;
  using records::field;
  return records::record<R>("MergeHunkDto", field("class", &R::hunk_class), field("resolution", &R::resolution),
                            field("description", &R::description), field("nodeKind", &R::node_kind),
                            field("baseText", &R::base_text), field("oursText", &R::ours_text),
                            field("theirsText", &R::theirs_text), field("mergedLineStart", &R::merged_line_start),
                            field("mergedLineEnd", &R::merged_line_end), field("proposedText", &R::proposed_text));
}

struct FileMergeDto {
  std::string path;
  bool clean = false;
  std::string description;
  std::string engine;
  std::optional<std::string> language;
  std::vector<MergeHunkDto> hunks;
  std::optional<std::string> merged_text;
  std::optional<std::string> base_text;
  std::optional<std::string> ours_text;
  std::optional<std::string> theirs_text;
  bool binary = false;
  json::Value base_ours_diff;    // a SemanticFileDiff, or null
  json::Value base_theirs_diff;  // a SemanticFileDiff, or null
  std::optional<StructuralCase> structural_case;
  // The producer keeps a clean merge of the file that "merged" takes when
  // nothing else was written for it (`merged_text` then shows it).
  bool has_proposal = false;
  // A version is not valid UTF-8: the texts above only show it, and a merge
  // is made with the merge tool or by taking a side, which keep its bytes.
  bool not_utf8 = false;
};
constexpr auto describe(records::tag<FileMergeDto>) {
  using R = FileMergeDto;
  using records::field;
  return records::record<R>(
      "FileMergeDto", field("path", &R::path), field("clean", &R::clean), field("description", &R::description),
      field("engine", &R::engine), field("language", &R::language), field("hunks", &R::hunks),
      field("mergedText", &R::merged_text), field("baseText", &R::base_text), field("oursText", &R::ours_text),
      field("theirsText", &R::theirs_text), field("binary", &R::binary), field("baseOursDiff", &R::base_ours_diff),
      field("baseTheirsDiff", &R::base_theirs_diff), field("structuralCase", &R::structural_case),
      field("hasProposal", &R::has_proposal).defaulted().skip_if_false(),
      field("notUtf8", &R::not_utf8).defaulted().skip_if_false());
}

struct FileMergeDiffsDto {
  std::string path;
  json::Value base_ours_diff;
  json::Value base_theirs_diff;
};
constexpr auto describe(records::tag<FileMergeDiffsDto>) {
  using R = FileMergeDiffsDto;
  using records::field;
  return records::record<R>("FileMergeDiffsDto", field("path", &R::path), field("baseOursDiff", &R::base_ours_diff),
                            field("baseTheirsDiff", &R::base_theirs_diff));
}

MergeHunkDto to_hunk_dto(const MergeHunk& hunk);

// engine, language and hunks of a FileMergeDto from an outcome.
struct EngineFields {
  std::string engine;
  std::optional<std::string> language;
  std::vector<MergeHunkDto> hunks;
};
EngineFields engine_fields(const FileMergeOutcome& outcome);

// Lines of a text split at line feeds, a final empty piece not counted.
std::uint32_t line_count(std::string_view text);

}  // namespace quaverlin::semantic_merge
