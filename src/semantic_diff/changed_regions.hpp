#pragma once
// The parts of a file pair that the syntax path has to look at. The line
// diff splits both texts into stretches; where a stretch boundary falls
// between two top-level nodes on both sides, the texts on either side of it
// are diffed apart. A stretch whose lines the line diff keeps, one for one,
// holds the same top-level nodes on both sides: nothing in it can change,
// move or pair with anything else, so its nodes stay out of the trees the
// matcher works on. A large file with a few edits then costs the matcher
// only the nodes around the edits.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "semantic_diff/line_pairing.hpp"

namespace quaverlin::semantic_diff {

// Lines [old_begin, old_end) and [new_begin, new_end); an unchanged stretch
// has as many lines on both sides, each kept by the line diff.
struct LineStretch {
  std::uint32_t old_begin = 0, old_end = 0, new_begin = 0, new_end = 0;
  bool changed = false;
};

struct ChangedRegions {
  std::vector<LineStretch> stretches;  // in order, covering both texts
  // Per child of each root (anonymous ones counted): whether it lies in a
  // changed stretch.
  std::vector<bool> old_keep, new_keep;
};

// Nothing when no stretch is left out (then the whole trees are matched):
// no boundary splits the texts, or every stretch changed. A caller whose
// root names a scope (which reaches every line) does not ask. `kept_lines`
// are the line diff's unchanged pairs in order; the texts are the parsed
// ones.
std::optional<ChangedRegions> find_changed_regions(const TSTree* old_parse, const TSTree* new_parse,
                                                   const std::vector<LinePair>& kept_lines,
                                                   std::string_view old_text, std::string_view new_text);

// `kept` (the line diff's unchanged pairs, in order) with the empty line
// after a last line feed, which is the same on both sides when both texts
// end with one: the line diff has no line for it.
std::vector<LinePair> with_last_empty_line(std::vector<LinePair> kept, std::uint32_t old_line_count,
                                           std::uint32_t new_line_count, bool old_ends_with_line_feed,
                                           bool new_ends_with_line_feed);

// The stretches between the kept pairs that `cut` accepts (before the
// pair's lines), in order and covering both texts, neighbours of one kind
// joined: a stretch is unchanged when the line diff keeps each of its lines
// one for one. Nothing when a pair lies outside the texts.
std::optional<std::vector<LineStretch>> stretches_between_cuts(
    const std::vector<LinePair>& kept, std::uint32_t old_line_count, std::uint32_t new_line_count,
    const std::function<bool(std::uint32_t, std::uint32_t)>& cut);

// The rows a child of the root starts and ends on, and its first byte.
struct ChildRows {
  std::uint32_t first = 0, last = 0;
  std::uint32_t start_byte = 0;
};
// Per child of the root (anonymous ones counted), in order.
std::vector<ChildRows> root_child_rows(const TSTree* parse);
// The same for the roots of several parses of one text in pieces, one
// after the other.
std::vector<ChildRows> root_child_rows(std::span<const TSTree* const> pieces);

// The same from the rows of each root's children.
std::optional<ChangedRegions> find_changed_regions(const std::vector<ChildRows>& old_children,
                                                   const std::vector<ChildRows>& new_children,
                                                   const std::vector<LinePair>& kept_lines,
                                                   std::string_view old_text, std::string_view new_text);

// Whether each unchanged stretch holds the same top-level nodes on both
// sides: of the same kinds, at the same places within it.
bool same_unchanged_children(const TSTree* old_parse, const TSTree* new_parse, const ChangedRegions& regions);

// Gives each line of an unchanged stretch on the new side the scope of its
// old line (the two stretches hold the same nodes).
void copy_unchanged_scopes(const ChangedRegions& regions, const std::vector<std::optional<std::string>>& old_scopes,
                           std::vector<std::optional<std::string>>& new_scopes);

}  // namespace quaverlin::semantic_diff
