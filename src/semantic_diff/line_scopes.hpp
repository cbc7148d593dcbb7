#pragma once
// The name of the innermost declaration around each line, gathered node by
// node so that it can share a walk over the parse with other readers.
//
// A visit only notes each scope's rows; `take` then fills every row once,
// from the last scope noted back to the first, so the work and the strings
// made grow with the nodes and the lines and not with how deep scopes nest
// (each of a chain of nested declarations spans most of its file).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "semantic_diff/parse.hpp"

namespace quaverlin::semantic_diff {

class LineScopes {
 public:
  LineScopes(const TSTree* parse, std::string_view text);
  // Only the rows [first_row, end_row) of the text.
  LineScopes(const TSTree* parse, std::string_view text, std::uint32_t first_row, std::uint32_t end_row);
  // Every node of the parse, in pre-order.
  void visit(TSNode node);
  // Per row, from the first one asked for: the name of the last scope
  // visited that spans it (in pre-order, the innermost one), or null.
  std::vector<std::optional<std::string>> take();
  // The rows the last `take` named: each row is named once at most.
  [[nodiscard]] std::size_t rows_named() const { return rows_named_; }

 private:
  // A scope's rows, from the first one asked for, and its name in the text.
  struct Span {
    std::size_t first, last;
    std::string_view name;
  };
  std::string_view text_;
  std::vector<bool> opens_scope_;
  std::uint32_t first_row_ = 0;
  std::size_t rows_ = 0;
  std::vector<Span> spans_;
  std::size_t rows_named_ = 0;
};

// The scopes of rows [first_row, end_row) of the text, as compute_line_scopes
// finds them for every row, from a walk that gives up, with nothing, once
// `deadline` has passed or `stop` is set (both looked at every so many
// nodes): for a walk beside a diff that may end without it.
std::optional<std::vector<std::optional<std::string>>> line_scopes_until(
    const TSTree* parse, std::string_view text, std::uint32_t first_row, std::uint32_t end_row,
    std::optional<Deadline> deadline, const std::atomic<bool>* stop);
// The same for every row of the text.
std::optional<std::vector<std::optional<std::string>>> line_scopes_until(const TSTree* parse, std::string_view text,
                                                                         std::optional<Deadline> deadline,
                                                                         const std::atomic<bool>* stop);

// The name `node` gives the lines it spans, where it opens a named scope.
std::optional<std::string_view> scope_name(const TSTree* parse, TSNode node, std::string_view text);

// Whether the root of the parse opens a named scope (which then reaches
// every line).
bool root_names_scope(const TSTree* parse);

}  // namespace quaverlin::semantic_diff
