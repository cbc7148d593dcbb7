#pragma once
// The conflict blocks a diff3-style text merge leaves: found, classified by
// what each side did to the region, resolved in place where that is safe,
// and reported as one hunk per block.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "semantic_merge/merge_records.hpp"
#include "semantic_merge/three_way_parse.hpp"

namespace quaverlin::semantic_merge {

// Offset of the first line at or after `from` (the line starting there,
// then every line after a line feed) that is `marker` and nothing more
// (a carriage return before its line feed aside).
std::optional<std::size_t> find_next_conflict_marker(std::string_view text, std::size_t from, std::string_view marker);

// The deepest named node of `tree` covering [start, end) (the later of
// covering siblings).
std::optional<SyntaxNodeId> smallest_named_node_covering(const SyntaxTree& tree, SyntaxNodeId from, std::size_t start,
                                                         std::size_t end);

struct IdentifierRename {
  std::string old_name;
  std::string new_name;
};
std::optional<IdentifierRename> find_identifier_rename(const std::vector<EditStep>& steps, const SyntaxTree& base);

// `conflicted`: the line merge's text, its blocks' markers `marker_size`
// long (TextMergeResult::marker_size); marker lines of another length are
// the file's own text.
SemanticMergeReport resolve_conflict_blocks(std::string_view path, std::optional<std::string> language,
                                            std::string_view base, std::string_view ours, std::string_view theirs,
                                            std::string_view conflicted, std::size_t marker_size);
// The same with the three versions parsed already (null: they do not parse).
SemanticMergeReport resolve_conflict_blocks(std::string_view path, std::optional<std::string> language,
                                            std::string_view base, std::string_view ours, std::string_view theirs,
                                            std::string_view conflicted, std::size_t marker_size,
                                            const ThreeWayParse* parse);

// Unicode white space trimmed at both ends / removed everywhere.
std::string_view trim_unicode_space(std::string_view text);
std::string strip_unicode_space(std::string_view text);

}  // namespace quaverlin::semantic_merge
