#include <algorithm>
#include <cstring>

#include "semantic_diff/line_scopes.hpp"
#include "semantic_diff/semantic_diff.hpp"
#include "semantic_diff/syntax_tree.hpp"
#include "semantic_diff/text_positions.hpp"

namespace quaverlin::semantic_diff {
namespace {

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

}  // namespace

LineScopes::LineScopes(const TSTree* parse, std::string_view text)
    : text_(text),
      opens_scope_(scope_symbols(ts_tree_language(parse))),
      scopes_(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1) {}

LineScopes::LineScopes(const TSTree* parse, std::string_view text, std::uint32_t first_row, std::uint32_t end_row)
    : text_(text),
      opens_scope_(scope_symbols(ts_tree_language(parse))),
      first_row_(first_row),
      scopes_(end_row > first_row ? end_row - first_row : 0) {}

void LineScopes::visit(TSNode node) {
  const TSSymbol symbol = ts_node_symbol(node);
  if (symbol >= opens_scope_.size() || !opens_scope_[symbol]) return;
  TSNode name = scope_name_node(node);
  if (ts_node_is_null(name)) return;
  auto s = ts_node_start_byte(name), e = ts_node_end_byte(name);
  if (s > e || e > text_.size() || !is_char_boundary(text_, s) || !is_char_boundary(text_, e)) return;
  const std::string_view value = text_.substr(s, e - s);
  const std::size_t n = scopes_.size();
  if (n == 0) return;
  const std::size_t first = std::max(ts_node_start_point(node).row, first_row_) - first_row_;
  if (ts_node_end_point(node).row < first_row_) return;
  const std::size_t last = std::min<std::size_t>(ts_node_end_point(node).row - first_row_, n - 1);
  for (std::size_t row = first; row <= last; ++row) scopes_[row] = std::string(value);
}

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
