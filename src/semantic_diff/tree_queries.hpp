#pragma once
// Small questions asked of a parse: the declaration around an offset, whether
// a range lies in a markup class attribute, and the attribute a line starts.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tree_sitter/api.h>

#include "semantic_diff/parse.hpp"
#include "semantic_diff/records.hpp"

namespace quaverlin::semantic_diff {

// The innermost declaration-like node around `offset` (after skipping
// spaces, tabs and carriage returns), or nothing.
std::optional<ByteRange> enclosing_declaration_range(const SideParse& parse, std::uint32_t offset,
                                                     std::string_view text);

// Whether the range lies inside an attribute named "class" or "className".
bool is_class_attribute_range(const SideParse& parse, std::string_view text, ByteRange range);

// For each of `lines` (indices into `line_starts`, which ascend), the name
// of the innermost attribute (or JSX attribute) that holds its first
// character after spaces, if any; the other entries stay empty. Each line
// walks down from the root along the nodes holding that character only.
std::vector<std::optional<std::string>> attribute_names_at_line_starts(const SideParse& parse, std::string_view text,
                                                                       const std::vector<std::uint32_t>& line_starts,
                                                                       const std::vector<std::uint32_t>& lines);

// The same in steps, for pieces read on threads of their own: each asked
// line's first character after spaces, as (offset, line) in text order;
// then, per piece, the names of the lines whose characters lie within its
// root, as (line, name). Pieces may share a line: a later
// piece's name stands over an earlier one's, as above.
using LineCharacter = std::pair<std::uint32_t, std::uint32_t>;
std::vector<LineCharacter> line_start_characters(std::string_view text, const std::vector<std::uint32_t>& line_starts,
                                                 const std::vector<std::uint32_t>& lines);
std::vector<std::pair<std::uint32_t, std::string>> attribute_names_in_piece(const TSTree* piece, std::string_view text,
                                                                            std::span<const LineCharacter> characters);

bool is_declaration_kind(std::string_view kind);

}  // namespace quaverlin::semantic_diff
