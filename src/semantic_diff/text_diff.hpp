#pragma once
// The two text-only diffs of one file: the token fallback of the semantic
// diff and the unified file diff.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "semantic_diff/records.hpp"

namespace quaverlin::semantic_diff {

struct LineCounts {
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
};

// Lines compared with their terminators (Myers): inserted and deleted lines.
LineCounts count_changed_lines(std::string_view old_text, std::string_view new_text);

// The lines `git diff --patience` keeps, as (old index, new index) from 0,
// ascending on both sides.
std::vector<std::pair<std::uint32_t, std::uint32_t>> patience_unchanged_lines(std::string_view old_text,
                                                                              std::string_view new_text);

// The fallback: side-by-side rows, the counts above, diff_mode "token", no
// fallback_reason (the entry sets it).
SemanticFileDiff build_aligned_lines(std::string_view path, std::string_view old_text, std::string_view new_text);

// The unified diff text with `context` lines around each change, headers
// "--- {old_name}" and "+++ {new_name}"; empty when the texts are equal.
std::string render_unified_diff(std::string_view old_text, std::string_view new_text, std::uint32_t context,
                                std::string_view old_name, std::string_view new_name, LineCounts* counts = nullptr);

// "a/{path}" against "b/{path}".
UnifiedFileDiff build_unified_file_diff(std::string_view path, std::string_view old_text, std::string_view new_text,
                                        std::uint32_t context);

}  // namespace quaverlin::semantic_diff
