#pragma once
// The content merge of three UTF-8 versions of one file: the simple cases,
// then structural layering (one side only restructured, the other only
// edited content inside nodes), then the diff3 text merge with its conflict
// blocks resolved where the rules allow.
#include <optional>
#include <string>
#include <string_view>

#include "semantic_merge/merge_records.hpp"

namespace quaverlin::semantic_merge {

SemanticMergeReport synthesize_ast_merge(std::string_view path, std::string_view base, std::string_view ours,
                                         std::string_view theirs);

SemanticMergeReport single_side_change_report(std::string_view path, std::optional<std::string> language,
                                              bool text_fallback, std::string_view base, std::string_view ours,
                                              std::string_view theirs, bool ours_changed);

}  // namespace quaverlin::semantic_merge
