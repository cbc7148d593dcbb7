#pragma once
// The checks that a semantic diff agrees with `git diff --patience -U0` on
// the same pair: no line that git reports changed is shown as unchanged
// context, no move is shown where git sees the block unchanged, and the
// header counts lines.

#include <string>

#include <tree_sitter/api.h>

#include "semantic_diff/records.hpp"

namespace quaverlin::semantic_diff {

// `git_diff` is git's output for the pair, without context lines.
void expect_agrees_with_git(const SemanticFileDiff& d, const std::string& git_diff, const std::string& old_text,
                            const std::string& new_text);

// The diff of the pair equals the one that matches the whole trees, every
// unchanged top-level node with all its nodes.
// Parsed in chunks too, where the language cuts.
void expect_same_as_whole_trees(const std::string& path, const std::string& old_text, const std::string& new_text);
// What a reviewer reads of the two diffs is the same.
void expect_same_diff(SemanticFileDiff got, SemanticFileDiff expected);

// Every node of a parse in pre-order, each with its kind and byte range:
// two parses read the same only where each node stands at the same place.
std::string parse_outline(const TSTree* parse);

// Where the pair's language parses both sides, the new side parsed from
// the old side's parse is the tree a fresh parse gives.
void expect_reparse_as_fresh(const std::string& path, const std::string& old_text, const std::string& new_text);

}  // namespace quaverlin::semantic_diff
