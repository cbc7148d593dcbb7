#pragma once
// The content merge of three UTF-8 versions of one file: the simple cases,
// then structural layering (one side only restructured, the other only
// edited content inside nodes), then the diff3 text merge with its conflict
// blocks resolved where the rules allow.
#include <optional>
#include <string>
#include <string_view>

#include "semantic_merge/merge_records.hpp"
#include "semantic_merge/text_merge.hpp"
#include "semantic_merge/three_way_parse.hpp"

namespace quaverlin::semantic_merge {

SemanticMergeReport synthesize_ast_merge(std::string_view path, std::string_view base, std::string_view ours,
                                         std::string_view theirs);

SemanticMergeReport single_side_change_report(std::string_view path, std::optional<std::string> language,
                                              bool text_fallback, std::string_view base, std::string_view ours,
                                              std::string_view theirs, bool ours_changed);

// The report of a line merge that left conflicts (`merged` not clean): its
// conflict blocks resolved where the rules allow and the result checked
// (`parse`: the three versions parsed, null when they are not). A merge
// marked unclean whose text holds no block is one whole-file conflict,
// never a clean answer.
SemanticMergeReport resolve_line_merge_conflicts(std::string_view path, const std::optional<std::string>& language,
                                                 bool text_fallback, std::string_view base, std::string_view ours,
                                                 std::string_view theirs, const TextMergeResult& merged,
                                                 const ThreeWayParse* parse);

}  // namespace quaverlin::semantic_merge
