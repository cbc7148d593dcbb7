/*
 * Maps each text row to the name of the innermost named declaration around it, using a tree-sitter
 * parse. A pre-order walk hands nodes to `LineScopes::visit`, which keeps the row span and name of
 * those whose kind opens a scope, and `take` then turns the spans into one optional name per row.
 * Pre-order matters: an outer scope is noted before the scopes inside it, so the later span is the
 * inner one. Names stay views into the text until `take` copies them, so the text must outlive the
 * walk.
 */
#include <algorithm>
#include <chrono>
#include <cstring>

#include "semantic_diff/line_scopes.hpp"
#include "semantic_diff/semantic_diff.hpp"
#include "semantic_diff/syntax_tree.hpp"
#include "semantic_diff/text_positions.hpp"

namespace quaverlin::semantic_diff {
namespace {

// One list serves several grammars, and a kind must match an entry exactly.
bool is_scope_kind(std::string_view kind) {
  static constexpr std::string_view kKinds[] = {
      "module",           "impl_item",           "enum_item",           "trait_item",
      "type_alias",       "struct_item",         "class_definition",    "type_declaration",
      "method_definition", "class_declaration",  "method_declaration",  "function_definition",
      "function_declaration", "interface_declaration", "namespace_declaration",
      "generator_function_declaration"};
  return std::find(std::begin(kKinds), std::end(kKinds), kind) != std::end(kKinds);
}

// Per symbol of the tree's language: whether its kind opens a scope. Kinds
// are compared once per symbol instead of once per node.
const std::vector<bool>& scope_symbols(const TSLanguage* language) {
  // A one-entry cache per thread, so no lock is needed. Asking for another language on the same
  // thread refills the table behind references returned earlier, so a caller that holds on to it
  // needs a copy, as LineScopes takes.
  thread_local const TSLanguage* last = nullptr;
  thread_local std::vector<bool> table;
  if (language != last) {
    const auto count = ts_language_symbol_count(language);
    table.assign(count, false);
    for (TSSymbol s = 0; s < count; ++s) {
      const char* name = ts_language_symbol_name(language, s);
      table[s] = name && is_scope_kind(name);
    }
    last = language;
  }
  return table;
}

// Falls back to the first direct child of an identifier kind when the grammar gives the node no
// `name` field; deeper nodes are not searched. With neither, the zeroed node returned counts as
// null.
TSNode scope_name_node(TSNode node) {
  TSNode name = ts_node_child_by_field_name(node, "name", 4);
  if (!ts_node_is_null(name)) return name;
  std::uint32_t count = ts_node_child_count(node);
  for (std::uint32_t i = 0; i < count; ++i) {
    TSNode c = ts_node_child(node, i);
    std::string_view kind = ts_node_type(c);
    if (kind == "identifier" || kind == "type_identifier" || kind == "property_identifier") return c;
  }
  return TSNode{};
}

// The name a node of a scope kind (per `opens`) gives its lines: its name
// node's text, where that is whole characters of the text.
std::optional<std::string_view> name_of_scope(TSNode node, const std::vector<bool>& opens, std::string_view text) {
  const TSSymbol symbol = ts_node_symbol(node);
  // The bound check matters for error nodes, whose symbol is the largest TSSymbol value and lies
  // outside the table.
  if (symbol >= opens.size() || !opens[symbol]) return std::nullopt;
  TSNode name = scope_name_node(node);
  if (ts_node_is_null(name)) return std::nullopt;
  auto s = ts_node_start_byte(name), e = ts_node_end_byte(name);
  if (s > e || e > text.size() || !is_char_boundary(text, s) || !is_char_boundary(text, e)) return std::nullopt;
  return text.substr(s, e - s);
}

// Every node of the parse in pre-order, as for_each_node_preorder visits
// them, looking at `deadline` and `stop` every so many nodes: false where
// the walk gave up on them.
bool visit_until(const TSTree* parse, LineScopes& scopes, std::optional<Deadline> deadline,
                 const std::atomic<bool>* stop) {
  constexpr std::size_t kNodesPerLook = 4096;
  std::size_t visited = 0;
  return for_each_node_preorder_while(parse, [&](TSNode node) {
    // The count is tested before it grows, so the first look comes at node 0 and a stop already
    // set ends the walk before any visit.
    if (visited++ % kNodesPerLook == 0 && ((stop && stop->load(std::memory_order_relaxed)) ||
                                           (deadline && std::chrono::steady_clock::now() > *deadline))) {
      return false;
    }
    scopes.visit(node);
    return true;
  });
}

}  // namespace

LineScopes::LineScopes(const TSTree* parse, std::string_view text)
    : text_(text),
      opens_scope_(scope_symbols(ts_tree_language(parse))),
      rows_(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1) {}

// An empty or reversed range gives zero rows, and `visit` then returns early, which keeps its
// `rows_ - 1` from wrapping.
LineScopes::LineScopes(const TSTree* parse, std::string_view text, std::uint32_t first_row, std::uint32_t end_row)
    : text_(text),
      opens_scope_(scope_symbols(ts_tree_language(parse))),
      first_row_(first_row),
      rows_(end_row > first_row ? end_row - first_row : 0) {}

void LineScopes::visit(TSNode node) {
  if (rows_ == 0) return;
  const auto name = name_of_scope(node, opens_scope_, text_);
  if (!name) return;
  // Must come before the unsigned subtractions below, which would wrap for a scope ending above
  // the range. For rows [10, 20), a scope on rows 5 to 12 becomes 0 to 2; one on rows 25 to 30
  // gives first 15 and last 9 and is dropped.
  if (ts_node_end_point(node).row < first_row_) return;
  const std::size_t first = std::max(ts_node_start_point(node).row, first_row_) - first_row_;
  const std::size_t last = std::min<std::size_t>(ts_node_end_point(node).row - first_row_, rows_ - 1);
  if (first <= last) spans_.push_back({first, last, *name});
}

std::vector<std::optional<std::string>> LineScopes::take() {
  std::vector<std::optional<std::string>> scopes(rows_);
  rows_named_ = 0;
  if (spans_.empty()) return scopes;
  // Per row, a row from it on that may not be named yet (the first such is
  // found by following them, and the ones followed are shortened on the
  // way): each row is named once, by the last scope visited over it.
  std::vector<std::size_t> unnamed(rows_ + 1);
  // The extra entry at `rows_` keeps pointing to itself, so a search past the last row ends there,
  // beyond every span.
  for (std::size_t row = 0; row <= rows_; ++row) unnamed[row] = row;
  auto first_unnamed = [&](std::size_t row) {
    while (unnamed[row] != row) {
      unnamed[row] = unnamed[unnamed[row]];
      row = unnamed[row];
    }
    return row;
  };
  // With an outer span 0 to 4 noted before an inner 1 to 2, the inner names rows 1 and 2 first;
  // the outer then names 0, skips to 3 and names 3 and 4.
  for (auto span = spans_.rbegin(); span != spans_.rend(); ++span) {
    for (std::size_t row = first_unnamed(span->first); row <= span->last; row = first_unnamed(row)) {
      scopes[row] = std::string(span->name);
      ++rows_named_;
      unnamed[row] = row + 1;
    }
  }
  spans_.clear();
  return scopes;
}

std::optional<std::vector<std::optional<std::string>>> line_scopes_until(
    const TSTree* parse, std::string_view text, std::uint32_t first_row, std::uint32_t end_row,
    std::optional<Deadline> deadline, const std::atomic<bool>* stop) {
  LineScopes scopes(parse, text, first_row, end_row);
  // A partial walk yields nothing, since rows could still carry an outer name whose inner scope
  // was not reached.
  if (!visit_until(parse, scopes, deadline, stop)) return std::nullopt;
  return scopes.take();
}

std::optional<std::vector<std::optional<std::string>>> line_scopes_until(const TSTree* parse, std::string_view text,
                                                                         std::optional<Deadline> deadline,
                                                                         const std::atomic<bool>* stop) {
  LineScopes scopes(parse, text);
  if (!visit_until(parse, scopes, deadline, stop)) return std::nullopt;
  return scopes.take();
}

std::optional<std::string_view> scope_name(const TSTree* parse, TSNode node, std::string_view text) {
  return name_of_scope(node, scope_symbols(ts_tree_language(parse)), text);
}

// Goes by the tree alone: a root of a scope kind without a name node gives false.
bool root_names_scope(const TSTree* parse) {
  const TSNode root = ts_tree_root_node(parse);
  const auto& opens = scope_symbols(ts_tree_language(parse));
  const TSSymbol symbol = ts_node_symbol(root);
  return symbol < opens.size() && opens[symbol] && !ts_node_is_null(scope_name_node(root));
}

std::vector<std::optional<std::string>> compute_line_scopes(const TSTree* parse, std::string_view text) {
  LineScopes scopes(parse, text);
  for_each_node_preorder(parse, [&](TSNode node) { scopes.visit(node); });
  return scopes.take();
}

}  // namespace quaverlin::semantic_diff
