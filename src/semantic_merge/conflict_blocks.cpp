#include "semantic_merge/conflict_blocks.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "semantic_diff/parse.hpp"
#include "semantic_diff/reparse.hpp"
#include "semantic_diff/text_diff.hpp"
#include "semantic_diff/text_positions.hpp"
#include "semantic_merge/merge_check.hpp"
#include "semantic_merge/text_merge.hpp"

namespace quaverlin::semantic_merge {

namespace {

// For the parses of ours' text with both sides' entries put in, and how
// many times it is read again without the blocks that failed.
constexpr auto kEntriesParseBudget = std::chrono::seconds(4);
constexpr int kEntriesRounds = 3;

constexpr std::array<std::string_view, 13> kEnclosingKinds = {
    "module",           "mod_item",           "impl_item",           "enum_item",
    "trait_item",       "struct_item",        "function_item",       "class_definition",
    "method_definition", "class_declaration", "function_definition", "function_declaration",
    "interface_declaration"};

bool is_enclosing_kind(std::string_view kind) {
  return std::find(kEnclosingKinds.begin(), kEnclosingKinds.end(), kind) != kEnclosingKinds.end();
}

// Decodes one UTF-8 scalar at `i`; ill-formed bytes count as one byte that
// is no white space.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (b < 0x80) {
    len = 1;
    return b;
  }
  if ((b & 0xE0) == 0xC0 && cont(1)) {
    len = 2;
    return ((b & 0x1F) << 6) | (s[i + 1] & 0x3F);
  }
  if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    len = 3;
    return ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
  }
  if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    len = 4;
    return ((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
  }
  len = 1;
  return 0xFFFD;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

struct Block {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string_view ours, base, theirs;
  std::optional<std::pair<std::size_t, std::size_t>> base_range;
  std::optional<std::pair<std::size_t, std::size_t>> ours_range, theirs_range;
  // Every section stands in its own version. A line of the file that looks
  // like a marker of the scan's length ("=======" under a heading, in a text
  // not marked by the line merge) makes the scan cut a block in the wrong
  // place, and its sections then are no text of their versions.
  bool sections_found = true;
};

std::size_t line_end_after(std::string_view text, std::size_t at) {
  const auto nl = text.find('\n', at);
  return nl == std::string_view::npos ? text.size() : nl + 1;
}

// The blocks of markers `marker_size` long: those of the merge that wrote
// the text, longer than any marker-like line its versions hold.
std::vector<Block> scan_blocks(std::string_view text, std::size_t marker_size) {
  const auto markers = conflict_marker_lines(marker_size);
  std::vector<Block> blocks;
  std::size_t from = 0;
  while (true) {
    auto open = find_next_conflict_marker(text, from, markers.ours);
    if (!open) break;
    auto bar = find_next_conflict_marker(text, *open, markers.base);
    if (!bar) break;
    auto sep = find_next_conflict_marker(text, *bar, markers.separator);
    if (!sep) break;
    auto close = find_next_conflict_marker(text, *sep, markers.theirs);
    if (!close) break;
    Block b;
    b.start = *open;
    b.end = line_end_after(text, *close);
    const std::size_t ours_start = std::min(line_end_after(text, *open), *bar);
    const std::size_t base_start = std::min(line_end_after(text, *bar), *sep);
    const std::size_t theirs_start = std::min(line_end_after(text, *sep), *close);
    b.ours = text.substr(ours_start, *bar - ours_start);
    b.base = text.substr(base_start, *sep - base_start);
    b.theirs = text.substr(theirs_start, *close - theirs_start);
    blocks.push_back(b);
    from = b.end;
  }
  return blocks;
}

struct Classified {
  HunkClass hunk_class;
  std::string description;
};

// The block's base range without the white space at its ends: a section
// that starts with the blank lines before a declaration still lies inside
// that declaration as far as the syntax is concerned.
std::pair<std::size_t, std::size_t> syntax_range(std::string_view base, std::pair<std::size_t, std::size_t> range) {
  auto [start, end] = range;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (start < end && space(base[start])) ++start;
  while (end > start && space(base[end - 1])) --end;
  return start < end ? std::make_pair(start, end) : range;
}

std::optional<SyntaxNodeId> covering_node(const ThreeWayParse& parse, const Block& block) {
  const auto [start, end] = syntax_range(parse.base_text, *block.base_range);
  return smallest_named_node_covering(parse.base, 0, start, end);
}

std::optional<SyntaxNodeId> region_node(const ThreeWayParse& parse, const Block& block) {
  auto covering = covering_node(parse, block);
  if (!covering) return std::nullopt;
  SyntaxNodeId node = *covering;
  while (true) {
    if (is_enclosing_kind(semantic_diff::kind_prefix(parse.base[node].kind_text))) return node;
    if (!parse.base.has_parent(node)) return parse.base.root();
    node = parse.base[node].parent;
  }
}

const SyntaxTree& tree_of(const ThreeWayParse& p, bool ours) { return ours ? p.ours : p.theirs; }
const NodeMap& map_of(const ThreeWayParse& p, bool ours) { return ours ? p.base_to_ours : p.base_to_theirs; }
std::string_view side_name(bool ours) { return ours ? "ours" : "theirs"; }

const EditStep* first_of_kind(const std::vector<EditStep>& steps, EditStep::Kind kind) {
  for (const auto& s : steps) {
    if (s.kind == kind) return &s;
  }
  return nullptr;
}

std::optional<Classified> detect_move_plus_edit(const std::vector<EditStep>& ours, const std::vector<EditStep>& theirs) {
  const EditStep* ours_move = first_of_kind(ours, EditStep::Kind::move);
  const EditStep* theirs_move = first_of_kind(theirs, EditStep::Kind::move);
  if ((ours_move == nullptr) == (theirs_move == nullptr)) return std::nullopt;
  const bool mover_is_ours = ours_move != nullptr;
  const EditStep* move = mover_is_ours ? ours_move : theirs_move;
  const auto& mover_steps = mover_is_ours ? ours : theirs;
  const auto& other_steps = mover_is_ours ? theirs : ours;
  const bool only_moves = std::all_of(mover_steps.begin(), mover_steps.end(),
                                      [](const EditStep& s) { return s.kind == EditStep::Kind::move; });
  const bool other_edits = std::any_of(other_steps.begin(), other_steps.end(), [&](const EditStep& s) {
    return s.kind == EditStep::Kind::insert ||
           ((s.kind == EditStep::Kind::remove || s.kind == EditStep::Kind::update) && s.old_node != move->old_node);
  });
  if (!only_moves || !other_edits) return std::nullopt;
  return Classified{HunkClass::move_plus_edit, fmt::format("{} moved the enclosing node; {} edited its body",
                                                           side_name(mover_is_ours), side_name(!mover_is_ours))};
}

// One past the last of the node's descendants: ids run in pre-order, so
// the node and its descendants are the ids from it up to there.
SyntaxNodeId subtree_end(const SyntaxTree& tree, SyntaxNodeId node) {
  while (!tree[node].children.empty()) node = tree[node].children.back();
  return node + 1;
}

// The base nodes whose partners on a side stand inside a node the side
// inserted (the side wrapped them in new syntax), sorted.
std::vector<SyntaxNodeId> wrapped_base_nodes(const ThreeWayParse& p, bool ours) {
  const SyntaxTree& tree = tree_of(p, ours);
  std::vector<int> opened(tree.size() + 1);
  for (const auto& s : ours ? p.ours_script : p.theirs_script) {
    if (s.kind != EditStep::Kind::insert || s.new_node >= tree.size()) continue;
    ++opened[s.new_node];
    --opened[subtree_end(tree, s.new_node)];
  }
  std::vector<bool> inside(tree.size());
  int open = 0;
  for (std::size_t id = 0; id < tree.size(); ++id) {
    open += opened[id];
    inside[id] = open > 0;
  }
  std::vector<SyntaxNodeId> out;
  for (const auto& [base_id, side_id] : map_of(p, ours)) {
    if (side_id < tree.size() && inside[side_id]) out.push_back(base_id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What the blocks' rules read of the trees, found once for all blocks.
struct BlockSyntax {
  const ThreeWayParse* parse = nullptr;
  std::optional<std::vector<SyntaxNodeId>> ours_wrapped, theirs_wrapped;

  // Whether the side wrapped a base node in [first, end).
  bool side_wraps(bool ours, SyntaxNodeId first, SyntaxNodeId end) {
    auto& wrapped = ours ? ours_wrapped : theirs_wrapped;
    if (!wrapped) wrapped = wrapped_base_nodes(*parse, ours);
    const auto it = std::lower_bound(wrapped->begin(), wrapped->end(), first);
    return it != wrapped->end() && *it < end;
  }
};

// The steps whose base node is in [first, end), and every insert.
std::vector<EditStep> steps_in_subtree(const std::vector<EditStep>& script, SyntaxNodeId first, SyntaxNodeId end) {
  std::vector<EditStep> out;
  for (const auto& step : script) {
    if (step.kind == EditStep::Kind::insert || (step.old_node >= first && step.old_node < end)) out.push_back(step);
  }
  return out;
}

bool has_content_edit(const std::vector<EditStep>& steps) {
  return std::any_of(steps.begin(), steps.end(), [](const EditStep& s) { return s.kind != EditStep::Kind::move; });
}

std::optional<Classified> detect_rename_propagation(const ThreeWayParse& p, const std::vector<EditStep>& ours,
                                                    const std::vector<EditStep>& theirs) {
  auto ours_rename = find_identifier_rename(ours, p.base);
  auto theirs_rename = find_identifier_rename(theirs, p.base);
  if (ours_rename.has_value() == theirs_rename.has_value()) return std::nullopt;
  const bool renamer_is_ours = ours_rename.has_value();
  const auto& rename = renamer_is_ours ? *ours_rename : *theirs_rename;
  const auto& other = renamer_is_ours ? theirs : ours;
  const SyntaxTree& other_tree = tree_of(p, !renamer_is_ours);
  for (const auto& s : other) {
    bool uses_old = false;
    if (s.kind == EditStep::Kind::update) {
      uses_old = s.text.find(rename.old_name) != std::string::npos;
    } else if (s.kind == EditStep::Kind::insert && s.new_node < other_tree.size()) {
      const auto& leaf = other_tree[s.new_node].leaf_text;
      uses_old = leaf && leaf->find(rename.old_name) != std::string::npos;
    }
    if (uses_old) {
      return Classified{HunkClass::rename_propagation,
                        fmt::format("{} renamed `{}` -> `{}`; {} added a reference using the old name",
                                    side_name(renamer_is_ours), rename.old_name, rename.new_name,
                                    side_name(!renamer_is_ours))};
    }
  }
  return std::nullopt;
}

std::optional<Classified> structural_rules(BlockSyntax& syntax, const Block& block) {
  const ThreeWayParse& p = *syntax.parse;
  auto region = region_node(p, block);
  if (!region) return std::nullopt;
  const auto range = p.base[*region].range;
  // The base tree node with the same byte range, first in pre-order: the
  // outermost of the region and its ancestors of that range.
  SyntaxNodeId node = *region;
  while (p.base.has_parent(node) && p.base[p.base[node].parent].range == range) node = p.base[node].parent;
  const bool in_ours = p.base_to_ours.contains(node);
  const bool in_theirs = p.base_to_theirs.contains(node);
  if (in_ours != in_theirs) {
    return Classified{HunkClass::structural_contradiction,
                      fmt::format("{} deleted the enclosing {}; the other side modified it", side_name(!in_ours),
                                  semantic_diff::kind_prefix(p.base[*region].kind_text))};
  }
  // The region's nodes by their pre-order ids, with no set of them: the
  // region of a file without enclosing declarations is the whole tree.
  const SyntaxNodeId end = subtree_end(p.base, node);
  const auto ours_steps = steps_in_subtree(p.ours_script, node, end);
  const auto theirs_steps = steps_in_subtree(p.theirs_script, node, end);
  if (auto c = detect_move_plus_edit(ours_steps, theirs_steps)) return c;
  const bool ours_wraps = syntax.side_wraps(true, node, end);
  const bool theirs_wraps = syntax.side_wraps(false, node, end);
  if (ours_wraps != theirs_wraps && has_content_edit(ours_wraps ? theirs_steps : ours_steps)) {
    return Classified{HunkClass::scaffold_plus_content,
                      fmt::format("{} wrapped the region in new scaffolding; {} edited its content",
                                  side_name(ours_wraps), side_name(!ours_wraps))};
  }
  return detect_rename_propagation(p, ours_steps, theirs_steps);
}

// Whether the innermost node around [from, to) is a string, character,
// heredoc or regex literal, or a markup element's content. Many grammars
// give a literal's plain text no node and show only its escapes or
// interpolations, so the spaces beside those are the literal's own bytes,
// not layout between tokens. Markup grammars leave the spaces at the ends
// of a text and between child elements out of every node, yet a page
// shows them (`Hello <b>` against `Hello<b>`, any space inside `<pre>`).
// Matching the kind by word errs only towards a conflict.
bool inside_text_literal(const TSTree* tree, std::size_t from, std::size_t to) {
  const TSNode node = ts_node_descendant_for_byte_range(ts_tree_root_node(tree), static_cast<std::uint32_t>(from),
                                                        static_cast<std::uint32_t>(to));
  if (ts_node_is_null(node)) return false;
  const std::string_view kind = ts_node_type(node);
  constexpr std::array<std::string_view, 5> kLiteralWords = {"string", "char", "heredoc", "regex", "element"};
  return std::any_of(kLiteralWords.begin(), kLiteralWords.end(),
                     [&](std::string_view word) { return kind.find(word) != std::string_view::npos; });
}

// The tokens of a parse inside [start, end), and the syntax around them.
// Texts: every leaf's text, and every stretch between leaves that holds
// more than white space (string contents that a grammar leaves without a
// node) or lies inside a string. Syntax: for each leaf, its node type and
// those of its ancestors up to the deepest node that covers the whole range,
// each leaf's run closed by an empty entry (no type is empty).
struct RangeTokens {
  std::vector<std::string_view> texts;
  std::vector<std::string_view> syntax;
  bool operator==(const RangeTokens&) const = default;
};

// Nothing when a leaf crosses an end of the range: the range then cuts
// through a token, a string or a comment.
std::optional<RangeTokens> tokens_in_range(const TSTree* tree, std::string_view text,
                                           std::pair<std::size_t, std::size_t> range) {
  const auto [start, end] = range;
  const auto inner = syntax_range(text, range);
  RangeTokens out;
  std::size_t cursor = start;
  auto gap = [&](std::size_t to) {
    const auto piece = text.substr(cursor, to - cursor);
    if (!trim_unicode_space(piece).empty() || inside_text_literal(tree, cursor, to)) out.texts.push_back(piece);
  };
  auto covers_range = [&](TSNode node) {
    return ts_node_start_byte(node) <= inner.first && ts_node_end_byte(node) >= inner.second;
  };
  // The nodes from the root down to the cursor's.
  std::vector<TSNode> path{ts_tree_root_node(tree)};
  TSTreeCursor walk = ts_tree_cursor_new(path.back());
  bool ok = true;
  bool descend = true;
  while (ok) {
    const TSNode node = path.back();
    const std::size_t s = ts_node_start_byte(node), e = ts_node_end_byte(node);
    const bool outside = e <= start || s >= end;
    if (descend && !outside) {
      if (ts_node_child_count(node) == 0) {
        if (s < start || e > end) {
          ok = false;
          break;
        }
        if (s > cursor) gap(s);
        out.texts.push_back(text.substr(s, e - s));
        for (std::size_t i = path.size(); i-- > 0;) {
          out.syntax.emplace_back(ts_node_type(path[i]));
          if (covers_range(path[i])) break;
        }
        out.syntax.emplace_back();
        cursor = e;
      } else if (ts_tree_cursor_goto_first_child(&walk)) {
        path.push_back(ts_tree_cursor_current_node(&walk));
        continue;
      }
    }
    if (ts_tree_cursor_goto_next_sibling(&walk)) {
      path.back() = ts_tree_cursor_current_node(&walk);
      descend = true;
      continue;
    }
    if (!ts_tree_cursor_goto_parent(&walk)) break;
    path.pop_back();
    descend = false;
  }
  ts_tree_cursor_delete(&walk);
  if (!ok) return std::nullopt;
  if (end > cursor) gap(end);
  return out;
}

// Languages where spacing between tokens decides how they group beyond
// what their grammars show: a shell splits words at spaces (`["$x"` is one
// word, which the grammar reads as a test), Perl and Ruby read `f -1` as a
// call with a negative argument or as a subtraction by what `f` was
// declared as, Kotlin ends a statement at a line break before an operator
// (`price\n - discount` is two statements), and Julia splits an array
// literal's elements at spaces (`[a -1]` has two, `[a - 1]` one).
bool reads_spacing_loosely(std::string_view language) {
  constexpr std::array<std::string_view, 5> kLoose = {"bash", "perl", "ruby", "kotlin", "julia"};
  return std::find(kLoose.begin(), kLoose.end(), language) != kLoose.end();
}

// A side's change of white space in a block is harmless when the language
// ignores layout and the side's section holds exactly the base section's
// tokens in the same syntax: nothing changed inside a string, a comment or
// an indentation that carries meaning, and no token joined another node
// (where spacing decides how tokens group, as `x = 1` runs a command and
// `x=1` assigns). Without syntax nothing can be told, and the change counts.
bool whitespace_change_is_harmless(const ThreeWayParse* p, std::string_view language, const Block& b, bool ours) {
  const auto& side_range = ours ? b.ours_range : b.theirs_range;
  if (p == nullptr || !b.base_range || !side_range) return false;
  if (is_layout_language(language) || reads_spacing_loosely(language)) return false;
  auto base_tokens = tokens_in_range(p->base_parse.get(), p->base_text, *b.base_range);
  auto side_tokens = tokens_in_range(ours ? p->ours_parse.get() : p->theirs_parse.get(),
                                     ours ? p->ours_text : p->theirs_text, *side_range);
  return base_tokens && side_tokens && *base_tokens == *side_tokens;
}

// Where each entry of a block stands in its side, ours' then theirs', when
// both sections are whole entries with names (keys, imports, members,
// declarations) and no name is on both sides; nothing otherwise.
std::optional<std::vector<std::string>> separate_entry_places(const ThreeWayParse* p, const Block& b) {
  if (p == nullptr || !b.sections_found || !b.ours_range || !b.theirs_range) return std::nullopt;
  if (!trim_unicode_space(b.base).empty()) return std::nullopt;
  auto ours = entry_names_in_range(p->ours_parse.get(), p->ours_text, b.ours_range->first, b.ours_range->second);
  auto theirs =
      entry_names_in_range(p->theirs_parse.get(), p->theirs_text, b.theirs_range->first, b.theirs_range->second);
  if (!ours || !theirs) return std::nullopt;
  const bool shared = std::any_of(ours->begin(), ours->end(), [&](const std::string& name) {
    return std::find(theirs->begin(), theirs->end(), name) != theirs->end();
  });
  if (shared) return std::nullopt;
  auto places = entry_places_in_range(p->ours_parse.get(), p->ours_text, b.ours_range->first, b.ours_range->second);
  const auto theirs_places =
      entry_places_in_range(p->theirs_parse.get(), p->theirs_text, b.theirs_range->first, b.theirs_range->second);
  if (!places || !theirs_places) return std::nullopt;
  places->insert(places->end(), theirs_places->begin(), theirs_places->end());
  return places;
}

// Which of the blocks (`marked` as the conflicted text holds them, `blocks`
// with their sections as their versions hold them) take both sides' named
// entries, ours first: those whose entries are separate and each still
// stand where its side put it with both put in. Where the place of an
// entry decides what it belongs to (a key under a table header, an
// indented key or method), theirs' entries after a table, job or function
// that ours opened would belong to that. All such blocks are put into
// ours' text and parsed at once; the blocks that fail are taken out and
// the rest read again, until all hold (a few rounds, then none). The
// check of the whole merged text still guards the result.
std::vector<bool> blocks_of_separate_entries(const ThreeWayParse* p, const std::vector<Block>& marked,
                                             const std::vector<Block>& blocks) {
  std::vector<std::optional<std::vector<std::string>>> places;
  for (const auto& b : blocks) places.push_back(separate_entry_places(p, b));
  std::vector<bool> taken(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) taken[i] = places[i].has_value();
  if (std::none_of(taken.begin(), taken.end(), [](bool t) { return t; })) return taken;
  auto parser = semantic_diff::make_parser(ts_tree_language(p->ours_parse.get()));
  if (!parser) return std::vector<bool>(blocks.size());
  const auto deadline = std::chrono::steady_clock::now() + kEntriesParseBudget;
  for (int round = 0; round < kEntriesRounds; ++round) {
    // Ours' text with both sections in each block taken, and where they
    // stand in it.
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> at(blocks.size());
    std::size_t copied = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (!taken[i]) continue;
      const auto [from, to] = *blocks[i].ours_range;
      text.append(p->ours_text, copied, from - copied);
      at[i].first = text.size();
      text.append(marked[i].ours).append(blocks[i].theirs);
      at[i].second = text.size();
      copied = to;
    }
    text.append(p->ours_text, copied);
    const auto parsed = semantic_diff::parse_from_old(parser.get(), p->ours_parse.get(), p->ours_text, text,
                                                      semantic_diff::patience_unchanged_lines(p->ours_text, text),
                                                      deadline);
    if (!parsed) break;
    bool all_hold = true;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (!taken[i]) continue;
      // Read as one range: an entry may reach over blank lines after it.
      if (entry_places_in_range(parsed.get(), text, at[i].first, at[i].second) != places[i]) {
        taken[i] = false;
        all_hold = false;
      }
    }
    if (all_hold) return taken;
  }
  return std::vector<bool>(blocks.size());
}

// `separate_entries`: the block takes both sides' named entries (see
// blocks_of_separate_entries).
// `syntax`: null without a parse or once its time is up.
Classified classify(const Block& b, bool separate_entries, BlockSyntax* syntax, std::string_view language) {
  const ThreeWayParse* parse = syntax ? syntax->parse : nullptr;
  if (b.ours == b.theirs) return {HunkClass::identical, "both sides made the same edit"};
  if (b.ours == b.base) return {HunkClass::disjoint_subtree, "only theirs changed; ours matches base"};
  if (b.theirs == b.base) return {HunkClass::disjoint_subtree, "only ours changed; theirs matches base"};
  const auto to = trim_unicode_space(b.ours), tb = trim_unicode_space(b.base), tt = trim_unicode_space(b.theirs);
  const auto so = strip_unicode_space(b.ours), sb = strip_unicode_space(b.base), st = strip_unicode_space(b.theirs);
  // One side changed only white space: taking the other side drops that
  // change, which is right only where the change cannot matter.
  const bool ours_spacing = so == sb && st != sb;
  const bool theirs_spacing = st == sb && so != sb;
  if (ours_spacing || theirs_spacing) {
    const std::string_view spacer = ours_spacing ? "ours" : "theirs";
    if (!whitespace_change_is_harmless(parse, language, b, ours_spacing)) {
      return {HunkClass::overlap_modified,
              fmt::format("{} changed white space that may matter; the other side changed the same region", spacer)};
    }
    if (ours_spacing && to == tb) return {HunkClass::disjoint_subtree, "only theirs changed; ours matches base"};
    if (theirs_spacing && tt == tb) return {HunkClass::disjoint_subtree, "only ours changed; theirs matches base"};
    return {HunkClass::reformat_plus_edit, ours_spacing ? "ours reformatted; theirs has logic change"
                                                        : "theirs reformatted; ours has logic change"};
  }
  if (tb.empty() && !to.empty() && !tt.empty()) {
    if (separate_entries) {
      return {HunkClass::disjoint_subtree, "both sides added separate named entries at the same place; ours first"};
    }
    return {HunkClass::overlap_additive, "both sides added different content at the same location"};
  }
  if (syntax != nullptr && b.base_range) {
    if (auto c = structural_rules(*syntax, b)) return *c;
  }
  return {HunkClass::overlap_modified, "both sides modified the same region differently"};
}

// First line of the node's text, trimmed and cut to 60 bytes at a
// character boundary.
std::string syntax_node_kind(const ThreeWayParse& p, SyntaxNodeId node) {
  const auto [start, end] = p.base[node].range;
  std::string_view text = std::string_view(p.base_text).substr(start, end - start);
  if (auto nl = text.find('\n'); nl != std::string_view::npos) text = text.substr(0, nl);
  text = trim_unicode_space(text);
  if (text.size() > 60) {
    std::size_t cut = 60;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  return fmt::format("{}: {}", semantic_diff::kind_prefix(p.base[node].kind_text), text);
}

// The block's own place in the base when known: a base section that occurs
// twice must not be named after the first occurrence's block.
std::optional<std::string> brace_node_kind(std::string_view base, const Block& block) {
  const auto at = block.base_range ? block.base_range->first : base.find(block.base);
  if (at == std::string_view::npos) return std::nullopt;
  int depth = 0;
  std::optional<std::size_t> opener;
  for (std::size_t i = at; i-- > 0;) {
    if (base[i] == '}') {
      ++depth;
    } else if (base[i] == '{') {
      if (depth == 0) {
        opener = i;
        break;
      }
      --depth;
    }
  }
  if (!opener) return std::nullopt;
  const auto line_start = base.rfind('\n', *opener);
  const std::size_t from = line_start == std::string_view::npos ? 0 : line_start + 1;
  auto text = trim_unicode_space(base.substr(from, *opener - from));
  if (text.empty()) return std::nullopt;
  // The first 80 characters.
  std::size_t bytes = 0;
  for (int chars = 0; bytes < text.size() && chars < 80; ++chars) {
    std::size_t len = 1;
    (void)decode_at(text, bytes, len);
    bytes += len;
  }
  return std::string(text.substr(0, bytes));
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 1;
    if (!is_unicode_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 1;
    const char32_t c = decode_at(text, start, len);
    if (start + len != end || !is_unicode_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string strip_unicode_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    if (!is_unicode_space(decode_at(text, i, len))) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::optional<std::size_t> find_next_conflict_marker(std::string_view text, std::size_t from, std::string_view marker) {
  std::size_t pos = from;
  while (pos + marker.size() <= text.size()) {
    if (text.compare(pos, marker.size(), marker) == 0) {
      std::string_view rest = text.substr(pos + marker.size());
      if (rest.starts_with('\r')) rest.remove_prefix(1);
      if (rest.empty() || rest.starts_with('\n')) return pos;
    }
    const auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

std::optional<SyntaxNodeId> smallest_named_node_covering(const SyntaxTree& tree, SyntaxNodeId from, std::size_t start,
                                                         std::size_t end) {
  if (from >= tree.size()) return std::nullopt;
  auto covers = [&](SyntaxNodeId id) { return tree[id].range.first <= start && tree[id].range.second >= end; };
  std::optional<SyntaxNodeId> found;
  if (covers(from)) found = from;
  // Down through the children, taking the last that covers the range: a
  // node covers what its descendants do, and children stand in order, so
  // only those starting at or before `start` and ending at or after it can.
  for (SyntaxNodeId node = from;;) {
    const auto& children = tree[node].children;
    auto it = std::upper_bound(children.begin(), children.end(), start,
                               [&](std::size_t at, SyntaxNodeId child) { return at < tree[child].range.first; });
    std::optional<SyntaxNodeId> next;
    while (it != children.begin()) {
      --it;
      if (covers(*it)) {
        next = *it;
        break;
      }
      if (tree[*it].range.second < start) break;
    }
    if (!next) return found;
    found = node = *next;
  }
}

std::optional<IdentifierRename> find_identifier_rename(const std::vector<EditStep>& steps, const SyntaxTree& base) {
  for (const auto& step : steps) {
    if (step.kind != EditStep::Kind::update || step.old_node >= base.size()) continue;
    const auto& node = base[step.old_node];
    if (node.kind_text.find("identifier") == std::string::npos && node.kind_text.find("name") == std::string::npos) {
      continue;
    }
    if (!node.leaf_text || node.leaf_text->empty() || *node.leaf_text == step.text) continue;
    return IdentifierRename{std::string(*node.leaf_text), step.text};
  }
  return std::nullopt;
}

SemanticMergeReport resolve_conflict_blocks(std::string_view path, std::optional<std::string> language,
                                            std::string_view base, std::string_view ours, std::string_view theirs,
                                            std::string_view conflicted, std::size_t marker_size) {
  std::optional<ThreeWayParse> parsed;
  if (language) parsed = parse_three_way(*language, base, ours, theirs);
  return resolve_conflict_blocks(path, std::move(language), base, ours, theirs, conflicted, marker_size,
                                 parsed ? &*parsed : nullptr);
}

SemanticMergeReport resolve_conflict_blocks(std::string_view path, std::optional<std::string> language,
                                            std::string_view base, std::string_view ours, std::string_view theirs,
                                            std::string_view conflicted, std::size_t marker_size,
                                            const ThreeWayParse* parse) {
  auto blocks = scan_blocks(conflicted, marker_size);
  // Each section's place in its own version, searched forward so that
  // repeated sections each get their own occurrence.
  auto locate = [&blocks](std::string_view version, std::string_view Block::*section,
                          std::optional<std::pair<std::size_t, std::size_t>> Block::*range) {
    std::size_t cursor = 0;
    for (auto& b : blocks) {
      const std::string_view text = b.*section;
      if (text.empty()) continue;
      const auto at = version.find(text, cursor);
      if (at == std::string_view::npos) {
        // The version's last line without its line end, which the merge
        // gave it before the next marker ("\r\n" in a file of such lines).
        const std::size_t cut = text.ends_with("\r\n") ? 2 : 1;
        const auto bare = text.substr(0, text.size() - cut);
        if (text.back() == '\n' && version.size() >= bare.size() && version.ends_with(bare) &&
            version.size() - bare.size() >= cursor) {
          b.*range = std::make_pair(version.size() - bare.size(), version.size());
          cursor = version.size();
        } else {
          b.sections_found = false;
        }
        continue;
      }
      b.*range = std::make_pair(at, at + text.size());
      cursor = at + text.size();
    }
  };
  locate(base, &Block::base, &Block::base_range);
  locate(ours, &Block::ours, &Block::ours_range);
  locate(theirs, &Block::theirs, &Block::theirs_range);

  SemanticMergeReport report;
  report.path = std::string(path);
  report.language = std::move(language);
  report.text_fallback = parse == nullptr;
  report.clean = true;
  std::vector<std::pair<std::size_t, std::size_t>> output_ranges;
  std::size_t copied = 0;
  // Each section as its version holds it: a last line without a line end
  // has none, though the merge gave it one before the next marker.
  auto in_version = [](std::string_view version, std::string_view section,
                       const std::optional<std::pair<std::size_t, std::size_t>>& range) {
    return range ? version.substr(range->first, range->second - range->first) : section;
  };
  std::vector<Block> in_versions;
  for (const auto& marked : blocks) {
    Block& b = in_versions.emplace_back(marked);
    if (b.sections_found) {
      b.base = in_version(base, marked.base, marked.base_range);
      b.ours = in_version(ours, marked.ours, marked.ours_range);
      b.theirs = in_version(theirs, marked.theirs, marked.theirs_range);
    }
  }
  const auto separate_entries = blocks_of_separate_entries(parse, blocks, in_versions);
  BlockSyntax syntax{parse, std::nullopt, std::nullopt};
  for (std::size_t index = 0; index < blocks.size(); ++index) {
    const Block& marked = blocks[index];
    const Block& b = in_versions[index];
    report.merged_text.append(conflicted.substr(copied, marked.start - copied));
    copied = marked.end;
    const std::string_view block_text = conflicted.substr(marked.start, marked.end - marked.start);
    // Past the parse's time the trees are read no more: the blocks left
    // are classified by their text, which leaves them to a person.
    const bool in_time = parse != nullptr && std::chrono::steady_clock::now() < parse->deadline;
    const auto c = b.sections_found
                       ? classify(b, separate_entries[index], in_time ? &syntax : nullptr, report.language.value_or(""))
                       : Classified{HunkClass::overlap_modified,
                                    "the conflict's sections could not be told apart (a line looks like a marker)"};
    MergeHunk hunk;
    hunk.hunk_class = c.hunk_class;
    hunk.description = c.description;
    hunk.base_text = std::string(marked.base);
    hunk.ours_text = std::string(marked.ours);
    hunk.theirs_text = std::string(marked.theirs);
    std::string_view output = block_text;
    std::string applied;
    switch (c.hunk_class) {
      case HunkClass::identical:
        applied = std::string(b.ours);
        hunk.resolution = {ResolutionState::applied, applied};
        output = applied;
        break;
      case HunkClass::disjoint_subtree:
      case HunkClass::reformat_plus_edit:
        if (trim_unicode_space(b.base).empty() && !trim_unicode_space(b.ours).empty() &&
            !trim_unicode_space(b.theirs).empty()) {
          // Ours' last line is no longer last: it keeps the line end.
          applied = std::string(marked.ours) + std::string(b.theirs);
        } else {
          applied = strip_unicode_space(b.ours) == strip_unicode_space(b.base) ? std::string(b.theirs)
                                                                              : std::string(b.ours);
        }
        hunk.resolution = {ResolutionState::applied, applied};
        output = applied;
        break;
      case HunkClass::overlap_additive:
        hunk.resolution = {ResolutionState::suggested, std::string(marked.ours) + std::string(b.theirs)};
        break;
      // No suggestion for moves, wrappings and renames: one section alone
      // drops the other side's work (the mover's section is empty where the
      // code left), and the block cannot tell where the edit belongs.
      default:
        hunk.resolution = {ResolutionState::manual, std::nullopt};
        break;
    }
    if (hunk.resolution.state != ResolutionState::applied) report.clean = false;
    if (parse && b.base_range) {
      if (auto node = covering_node(*parse, b)) {
        hunk.node_kind = syntax_node_kind(*parse, *node);
      }
    } else {
      hunk.node_kind = brace_node_kind(base, b);
    }
    const std::size_t out_start = report.merged_text.size();
    report.merged_text.append(output);
    output_ranges.emplace_back(out_start, report.merged_text.size());
    report.hunks.push_back(std::move(hunk));
  }
  report.merged_text.append(conflicted.substr(std::min(copied, conflicted.size())));
  const auto starts = semantic_diff::line_start_offsets(report.merged_text);
  auto line_of = [&starts](std::size_t offset) {
    const auto clamped = static_cast<std::uint32_t>(std::min<std::size_t>(offset, 0xFFFFFFFFu));
    return static_cast<std::uint32_t>(std::upper_bound(starts.begin(), starts.end(), clamped) - starts.begin());
  };
  for (std::size_t i = 0; i < report.hunks.size(); ++i) {
    const auto [s, e] = output_ranges[i];
    report.hunks[i].merged_line_start = line_of(s);
    report.hunks[i].merged_line_end = e > s ? line_of(e - 1) : report.hunks[i].merged_line_start;
  }
  return report;
}

}  // namespace quaverlin::semantic_merge
