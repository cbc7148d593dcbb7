#include "semantic_diff/tree_queries.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "semantic_diff/syntax_tree.hpp"
#include "semantic_diff/text_positions.hpp"

namespace quaverlin::semantic_diff {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_elixir_definition(TSNode call, std::string_view text) {
  static constexpr std::string_view kDefs[] = {
      "def",    "defp",     "defmacro",  "defmacrop",  "defmodule",   "defstruct",   "defguard",     "defguardp",
      "defimpl", "deftype", "defrecord", "defprotocol", "defdelegate", "defexception", "definterface"};
  if (ts_node_child_count(call) == 0) return false;
  TSNode first = ts_node_child(call, 0);
  auto start = ts_node_start_byte(first), end = ts_node_end_byte(first);
  if (end > text.size() || start > end) return false;
  std::string_view word = text.substr(start, end - start);
  for (auto d : kDefs)
    if (word == d) return true;
  return false;
}

// The nodes (anonymous ones included) around [start, end], outermost first,
// down to the smallest one that spans the range. Walking down with a cursor
// keeps the ancestors at hand: asking the runtime for a node's parent
// searches again from the root each time.
std::vector<TSNode> nodes_around(const TSTree* parse, std::uint32_t start, std::uint32_t end) {
  std::vector<TSNode> chain;
  TSNode root = ts_tree_root_node(parse);
  if (ts_node_start_byte(root) > start || ts_node_end_byte(root) < end) return chain;
  chain.push_back(root);
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  while (ts_tree_cursor_goto_first_child_for_byte(&cursor, start) >= 0) {
    TSNode n = ts_tree_cursor_current_node(&cursor);
    if (ts_node_start_byte(n) > start || ts_node_end_byte(n) < end) break;
    if (ts_node_end_byte(n) == start && ts_node_start_byte(n) != start) break;
    chain.push_back(n);
  }
  ts_tree_cursor_delete(&cursor);
  return chain;
}

// Whether the grammar has an attribute node kind at all; when it has none,
// no walk down the tree can find one. One language per thread is remembered.
bool language_has_attributes(const TSTree* parse) {
  thread_local const TSLanguage* last = nullptr;
  thread_local bool last_has = true;
  const TSLanguage* language = ts_tree_language(parse);
  if (language != last) {
    last_has = false;
    const auto count = ts_language_symbol_count(language);
    for (TSSymbol s = 0; s < count && !last_has; ++s) {
      const char* name = ts_language_symbol_name(language, s);
      if (!name) continue;
      std::string_view kind(name);
      last_has = kind == "attribute" || kind == "jsx_attribute";
    }
    last = language;
  }
  return last_has;
}

TSNode enclosing_attribute(const std::vector<TSNode>& chain) {
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    std::string_view kind = ts_node_type(*it);
    if (kind == "attribute" || kind == "jsx_attribute") return *it;
  }
  return TSNode{};
}

std::optional<std::string_view> first_named_child_text(TSNode node, std::string_view text) {
  if (ts_node_named_child_count(node) == 0) return std::nullopt;
  TSNode child = ts_node_named_child(node, 0);
  auto s = ts_node_start_byte(child), e = ts_node_end_byte(child);
  if (e > text.size() || s > e || !is_char_boundary(text, s) || !is_char_boundary(text, e)) return std::nullopt;
  return text.substr(s, e - s);
}

}  // namespace

bool is_declaration_kind(std::string_view kind) {
  if (kind == "attribute_item" || kind == "inner_attribute_item" || kind == "attribute" || kind == "annotation")
    return false;
  for (auto suffix : {"_declaration", "_definition", "_decl", "_item", "_defn"})
    if (ends_with(kind, suffix)) return true;
  static constexpr std::string_view kKinds[] = {
      "decl",           "data",           "class",           "module",          "method",
      "newtype",        "function",       "data_type",       "signature",       "type_alias",
      "baremodule",     "let_binding",    "data_family",     "data_instance",   "class_specifier",
      "linear_function", "method_signature", "data_constructor", "singleton_method", "delegate_signature",
      "function_signature", "newtype_constructor", "abstract_method_signature"};
  for (auto k : kKinds)
    if (kind == k) return true;
  return false;
}

std::optional<ByteRange> enclosing_declaration_range(const SideParse& parses, std::uint32_t offset,
                                                     std::string_view text) {
  std::size_t pos = offset;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r')) ++pos;
  if (pos > text.size()) pos = text.size();
  auto p = static_cast<std::uint32_t>(pos);
  const TSTree* parse = parses.at(p);
  if (!parse) return std::nullopt;
  auto chain = nodes_around(parse, p, p);
  // Below the root; the root is that of all pieces together, which holds
  // the places between them too.
  for (auto it = chain.rbegin(); it != chain.rend() && it + 1 != chain.rend(); ++it) {
    TSNode node = *it;
    std::string_view kind = ts_node_type(node);
    if (ts_node_is_named(node) && is_declaration_kind(kind))
      return ByteRange{ts_node_start_byte(node), ts_node_end_byte(node)};
    if (kind == "call" && is_elixir_definition(node, text))
      return ByteRange{ts_node_start_byte(node), ts_node_end_byte(node)};
  }
  const auto [first, end] = parses.root_range();
  const TSNode root = ts_tree_root_node(parse);
  if (first > p || end < p) return std::nullopt;
  std::string_view kind = ts_node_type(root);
  if (ts_node_is_named(root) && is_declaration_kind(kind)) return ByteRange{first, end};
  if (kind == "call" && is_elixir_definition(root, text)) return ByteRange{first, end};
  return std::nullopt;
}

bool is_class_attribute_range(const SideParse& parses, std::string_view text, ByteRange range) {
  const TSTree* parse = parses.at(range.first);
  if (!parse || !language_has_attributes(parse)) return false;
  TSNode attr = enclosing_attribute(nodes_around(parse, range.first, range.second));
  if (ts_node_is_null(attr)) return false;
  auto name = first_named_child_text(attr, text);
  return name && (*name == "class" || *name == "className");
}

namespace {

// The characters (in text order) that lie within the piece's root.
std::span<const LineCharacter> characters_in_root(const TSTree* piece, std::span<const LineCharacter> characters) {
  const TSNode root = ts_tree_root_node(piece);
  const std::uint32_t first = ts_node_start_byte(root), end = ts_node_end_byte(root);
  const auto from = std::ranges::lower_bound(characters, first, {}, &LineCharacter::first);
  const auto to = std::ranges::lower_bound(from, characters.end(), end, {}, &LineCharacter::first);
  return {from, to};
}

// Answers the characters of `at_line` (in text order) that lie in a node
// of `parse` below its root: `name(line, text)` for each one inside an
// attribute.
template <class Name>
void attribute_names_in(const TSTree* parse, std::string_view text, std::span<const LineCharacter> at_line,
                        Name&& name_line) {
  auto is_attribute = [](TSNode node) {
    const std::string_view kind = ts_node_type(node);
    return kind == "attribute" || kind == "jsx_attribute";
  };
  // The nodes that hold a character form a chain from the root down, and
  // the last attribute on it is the innermost: one walk down the nodes
  // that hold an asked character answers every line, each node's children
  // read once (the root itself is no attribute of a line).
  auto answer = [&](TSNode attribute, std::size_t first, std::size_t end) {
    if (ts_node_is_null(attribute) || ts_node_named_child_count(attribute) == 0) return;
    const TSNode child = ts_node_named_child(attribute, 0);
    const auto name = range_source_text(text, {ts_node_start_byte(child), ts_node_end_byte(child)});
    for (std::size_t k = first; k < end; ++k) name_line(at_line[k].second, name);
  };
  struct Level {
    TSNode attribute;
    std::size_t next;  // the first asked character not yet inside a child
    std::size_t end;   // past the asked characters inside this node
  };
  TSTreeCursor cursor = ts_tree_cursor_new(ts_tree_root_node(parse));
  std::vector<Level> levels{{TSNode{}, 0, at_line.size()}};
  // Whether the cursor stands on a child of the innermost level (else on
  // that level's own node), and whether that child is still to be read.
  bool on_child = ts_tree_cursor_goto_first_child(&cursor);
  bool unread = on_child;
  while (!levels.empty()) {
    Level& level = levels.back();
    if (!unread || level.next == level.end) {
      // No child left, or none holds an asked character: what is left
      // here stops at this level.
      answer(level.attribute, level.next, level.end);
      const std::size_t end = level.end;
      levels.pop_back();
      if (levels.empty()) break;
      levels.back().next = end;
      if (on_child) ts_tree_cursor_goto_parent(&cursor);
      on_child = true;
      unread = ts_tree_cursor_goto_next_sibling(&cursor);
      continue;
    }
    const TSNode child = ts_tree_cursor_current_node(&cursor);
    const std::uint32_t start = ts_node_start_byte(child), finish = ts_node_end_byte(child);
    // Characters before the child lie in no child: they stop here.
    std::size_t k = level.next;
    while (k < level.end && at_line[k].first < start) ++k;
    answer(level.attribute, level.next, k);
    level.next = k;
    std::size_t inside = k;
    while (inside < level.end && at_line[inside].first < finish) ++inside;
    if (inside == k) {
      unread = ts_tree_cursor_goto_next_sibling(&cursor);
      continue;
    }
    levels.push_back({is_attribute(child) ? child : level.attribute, k, inside});
    on_child = ts_tree_cursor_goto_first_child(&cursor);
    unread = on_child;
  }
  ts_tree_cursor_delete(&cursor);
}

}  // namespace

std::vector<std::optional<std::string>> attribute_names_at_line_starts(const SideParse& parse, std::string_view text,
                                                                       const std::vector<std::uint32_t>& line_starts,
                                                                       const std::vector<std::uint32_t>& lines) {
  std::vector<std::optional<std::string>> out(line_starts.size());
  if (parse.empty() || !language_has_attributes(parse.pieces().front())) return out;
  const std::vector<LineCharacter> at_line = line_start_characters(text, line_starts, lines);
  // A node lies inside its root: each piece is given only the characters
  // within its root's span. Pieces may share a line (each piece of a class
  // parsed in several holds its `class` line and last member), but only an
  // `attribute` node names a line: a piece writes a name only where it
  // finds one holding the line, never a null over another piece's answer,
  // and pieces that read the same line find the same attribute there.
  for (const TSTree* piece : parse.pieces()) {
    attribute_names_in(piece, text, characters_in_root(piece, at_line),
                       [&](std::uint32_t line, const std::string& name) { out[line] = name; });
  }
  return out;
}

std::vector<LineCharacter> line_start_characters(std::string_view text, const std::vector<std::uint32_t>& line_starts,
                                                 const std::vector<std::uint32_t>& lines) {
  std::vector<LineCharacter> at_line;
  std::vector<bool> asked(line_starts.size(), false);
  for (const std::uint32_t line : lines) {
    if (line >= line_starts.size() || asked[line]) continue;
    asked[line] = true;
    std::size_t pos = line_starts[line];
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r')) ++pos;
    if (pos >= text.size() || text[pos] == '\n') continue;
    at_line.emplace_back(static_cast<std::uint32_t>(pos), line);
  }
  std::sort(at_line.begin(), at_line.end());
  return at_line;
}

std::vector<std::pair<std::uint32_t, std::string>> attribute_names_in_piece(const TSTree* piece, std::string_view text,
                                                                            std::span<const LineCharacter> characters) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  if (!language_has_attributes(piece)) return out;
  attribute_names_in(piece, text, characters_in_root(piece, characters),
                     [&](std::uint32_t line, const std::string& name) { out.emplace_back(line, name); });
  return out;
}

}  // namespace quaverlin::semantic_diff
