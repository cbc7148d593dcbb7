#pragma once
// The semantic diff of one text file: the syntax path when the path's
// extension names a language and both texts parse cleanly within the
// budget, else the token diff of the lines with the reason in
// `fallback_reason`. Synchronous, no shared state; callers run it on a
// blocking worker.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "semantic_diff/records.hpp"

namespace quaverlin::semantic_diff {

// Past any of these the syntax path gives up and the token diff answers
// with "ast_failed:{language}", so no file holds a caller up for long.
struct DiffBudget {
  std::size_t max_syntax_bytes = 1024 * 1024;  // per side
  std::size_t max_tree_nodes = 500'000;        // per side
  std::size_t max_tree_depth = 1'000;
  std::chrono::milliseconds syntax_time{4'000};
  // Whether the stretches the line diff keeps whole, between top-level
  // nodes, stay out of the trees (each of their nodes one leaf): the same
  // result at a fraction of the matching.
  bool leave_out_unchanged = true;
  // From this many bytes on both sides together, texts of a language that
  // cuts at its top-level constructs are parsed in chunks, several at once
  // (the same result; see parse_in_chunks.hpp). Only with the above.
  std::size_t chunks_from = 48 * 1024;
  // Whether each line's scope is found (old_scopes, new_scopes): a view
  // that draws none leaves them out, and with them a walk over every node
  // of both parses. Nothing else of the result changes.
  bool line_scopes = true;
  // Whether the syntax path's result holds both texts (old_content,
  // new_content): a view, which draws every line from its rows, leaves
  // them out, and with them a copy of both. `content_truncated` tells the
  // same either way.
  bool contents = true;
};

SemanticFileDiff compute_semantic_diff(std::string_view path, std::string_view old_text, std::string_view new_text,
                                       const DiffBudget& budget = {});

// The syntax path alone; nothing when a grammar, a parse or the budget fails.
std::optional<SemanticFileDiff> match_syntax_trees(std::string_view path, std::string_view old_text,
                                                   std::string_view new_text, std::string_view language,
                                                   const DiffBudget& budget = {});

// One entry per line-feed-separated piece of `text`: the name of the
// innermost declaration around that line, or null.
std::vector<std::optional<std::string>> compute_line_scopes(const TSTree* parse, std::string_view text);

}  // namespace quaverlin::semantic_diff
