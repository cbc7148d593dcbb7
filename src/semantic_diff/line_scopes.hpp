#pragma once
// The name of the innermost declaration around each line, gathered node by
// node so that it can share a walk over the parse with other readers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

namespace quaverlin::semantic_diff {

class LineScopes {
 public:
  LineScopes(const TSTree* parse, std::string_view text);
  // Only the rows [first_row, end_row) of the text.
  LineScopes(const TSTree* parse, std::string_view text, std::uint32_t first_row, std::uint32_t end_row);
  // Every node of the parse, in pre-order.
  void visit(TSNode node);
  // Per row, from the first one asked for.
  std::vector<std::optional<std::string>> take() { return std::move(scopes_); }

 private:
  std::string_view text_;
  std::vector<bool> opens_scope_;
  std::uint32_t first_row_ = 0;
  std::vector<std::optional<std::string>> scopes_;
};

// Whether the root of the parse opens a named scope (which then reaches
// every line).
bool root_names_scope(const TSTree* parse);

}  // namespace quaverlin::semantic_diff
