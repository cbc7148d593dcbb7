#pragma once
// Small questions asked of a parse: the declaration around an offset, whether
// a range lies in a markup class attribute, and the attribute a line starts.

#include <optional>
#include <string>
#include <string_view>

#include <tree_sitter/api.h>

#include "semantic_diff/records.hpp"

namespace quaverlin::semantic_diff {

// The innermost declaration-like node around `offset` (after skipping
// spaces, tabs and carriage returns), or nothing.
std::optional<ByteRange> enclosing_declaration_range(const TSTree* parse, std::uint32_t offset,
                                                     std::string_view text);

// Whether the range lies inside an attribute named "class" or "className".
bool is_class_attribute_range(const TSTree* parse, std::string_view text, ByteRange range);

// The name of the attribute (or JSX attribute) that starts a line, if any.
std::optional<std::string> attribute_name_at_line_start(const TSTree* parse, std::string_view text,
                                                        std::uint32_t line_start);

bool is_declaration_kind(std::string_view kind);

}  // namespace quaverlin::semantic_diff
