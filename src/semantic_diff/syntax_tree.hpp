#pragma once
// The arena syntax tree the matcher works on: one node per named node of a
// parse (anonymous tokens are left out), in pre-order, so a node's id is also
// its pre-order position. Each node keeps its byte range, which is what the
// index of node ranges maps ids to.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tree_sitter/api.h>

#include "semantic_diff/parse.hpp"
#include "semantic_diff/records.hpp"
#include "semantic_diff/text_hash.hpp"
#include "semantic_diff/tree_memory.hpp"

namespace quaverlin::semantic_diff {

using SyntaxNodeId = std::uint32_t;
inline constexpr SyntaxNodeId kNoNode = 0xFFFFFFFFu;

// A node's texts and lists are views into storage its tree owns, so a
// node costs no allocation of its own.
struct SyntaxNode {
  std::string_view kind_text;
  std::optional<std::string_view> leaf_text;
  std::uint64_t subtree_hash = 0;
  SyntaxNodeId parent = kNoNode;
  std::span<const SyntaxNodeId> children;
  ByteRange range{0, 0};
  // The node's own unnamed tokens (keywords, operators, punctuation), which
  // have no node of their own here, and a hash of their texts: `a + b` and
  // `a - b` differ only there.
  std::span<const ByteRange> tokens;
  std::uint64_t token_hash = 0;
  // Its separators (',' and ';'), kept apart: they come and go with the
  // elements they separate, so they change lines but are no edit of their
  // own.
  std::span<const ByteRange> separators;
  std::uint64_t separator_hash = 0;
};

// A tree's nodes, in memory of their own (see tree_memory.hpp).
using SyntaxNodes = std::vector<SyntaxNode, TreeAllocator<SyntaxNode>>;

// Moved, never copied: the nodes' views point into the storage below,
// which a move hands over as it is.
struct SyntaxTree {
  SyntaxNodes nodes;  // nodes[0] is the root
  SyntaxTree() = default;
  SyntaxTree(SyntaxTree&&) noexcept = default;
  SyntaxTree& operator=(SyntaxTree&&) noexcept = default;
  SyntaxTree(const SyntaxTree&) = delete;
  SyntaxTree& operator=(const SyntaxTree&) = delete;

  [[nodiscard]] SyntaxNodeId root() const { return 0; }
  [[nodiscard]] std::size_t size() const { return nodes.size(); }
  const SyntaxNode& operator[](SyntaxNodeId id) const { return nodes[id]; }
  [[nodiscard]] bool has_parent(SyntaxNodeId id) const { return nodes[id].parent != kNoNode; }
  [[nodiscard]] bool is_leaf(SyntaxNodeId id) const { return nodes[id].children.empty(); }

  // What the views point into: the children, tokens and separators of all
  // nodes, one list after the other; the parsed text; the texts made here
  // (a kind with its name, a leaf's text mended to UTF-8), those of each
  // walk over the parse kept apart as it made them.
  std::vector<SyntaxNodeId> child_store;
  std::vector<ByteRange> token_store;
  std::vector<ByteRange> separator_store;
  std::unique_ptr<char[]> source;
  std::deque<std::string> made_texts;
  std::deque<std::deque<std::string>> walk_texts;
};

// Limits on building a tree; exceeding one gives no tree (the caller falls
// back to the text diff).
struct TreeBuildLimits {
  std::size_t max_nodes = 1'000'000;
  std::size_t max_depth = 2'000;
  std::optional<Deadline> deadline;
};

// Builds without recursion; nothing when a limit is exceeded. When given,
// `visit` sees every node of the parse (anonymous ones and those below the
// tree's leaves too) in pre-order, so that another reading of the parse
// shares this one walk. Without it, a large parse's root children are
// walked in runs on several threads.
//
// With `keep`, only the root's children (anonymous ones counted) whose flag
// is set bring their subtrees; each other named child is one leaf holding
// its whole text. `visit` sees the subtrees left out when `visit_left_out`.
//
// With `outside`, the root's children also include these (ordered, each
// in a gap between the parse's own): the top-level nodes of stretches the
// parse did not read. Each is left out, and the root then spans from its
// first child to the end of the text, as the root of a whole parse does.
struct OutsideChild;
//
// `more_nodes` is room kept for nodes added after the build (members put
// into classes' bodies), which then go in without moving the rest.
struct RootSelection {
  const std::vector<bool>* keep = nullptr;
  bool visit_left_out = true;
  const std::vector<OutsideChild>* outside = nullptr;
  std::size_t more_nodes = 0;
};

// A child of the root that a parse of only some stretches of a text does
// not hold, read from the parse of another stretch of the same text.
struct OutsideChild {
  ByteRange range{0, 0};
  std::uint32_t first_row = 0, last_row = 0;
  bool named = false;
  std::string kind_text;  // a named one's, as a tree names it: kind, or kind:name
  // A named one's text: its normalized_text_hash, and whether it is UTF-8
  // (found where it was parsed, and the same wherever the text stands).
  std::uint64_t text_hash = 0;
  bool utf8 = true;
};

// The root's children of `parse` (anonymous ones counted), as outside
// children of another tree of the same text.
std::vector<OutsideChild> root_children_of(const TSTree* parse, std::string_view text);
// The same for the children of any node of the parse.
std::vector<OutsideChild> children_of(const TSTree* parse, TSNode parent, std::string_view text);
std::optional<SyntaxTree> build_syntax_tree(const TSTree* parse, std::string_view text,
                                            const TreeBuildLimits& limits = {},
                                            const std::function<void(TSNode)>& visit = {},
                                            const RootSelection& selection = {});
// The same from several parses of one text in pieces (ordered stretches of
// it, apart, each read with the positions of the whole text), as if one
// parse held their roots' children one after the other under one root: the
// first piece's root kind, spanning from the first piece's root to the end
// of the text, as with `outside`, which it needs (no visit either).
std::optional<SyntaxTree> build_syntax_tree(std::span<const TSTree* const> pieces, std::string_view text,
                                            const TreeBuildLimits& limits, const RootSelection& selection);

// A piece's nodes, walked with every child of its root kept on the thread
// that parsed it, while the other pieces are still parsed: the build from
// the pieces then only lays them out as one tree, where it would walk
// every piece again after the last parse. Empty where the walk gave up (a
// limit): the build then walks the pieces itself.
struct WalkedPiece {
  struct Walk;
  std::unique_ptr<Walk> walk;
  WalkedPiece();
  WalkedPiece(WalkedPiece&&) noexcept;
  WalkedPiece& operator=(WalkedPiece&&) noexcept;
  ~WalkedPiece();
  [[nodiscard]] bool empty() const { return !walk; }
};

// `text` is the whole text the piece was parsed from, and `normal` reads
// the same text (it is shared by the pieces of that text).
WalkedPiece walk_piece(const TSTree* piece, std::string_view text, const NormalizedText& normal,
                       const TreeBuildLimits& limits);

// The same tree as the build from the pieces above, from their walks (one
// per piece, in order, each taken), with `normal` for the root's hash.
// Where one is empty, the pieces are walked here.
std::optional<SyntaxTree> build_syntax_tree(std::span<const TSTree* const> pieces, std::string_view text,
                                            const TreeBuildLimits& limits, const RootSelection& selection,
                                            std::span<WalkedPiece> walked, const NormalizedText& normal);

// Whether two nodes' own unnamed tokens read the same.
inline bool same_tokens(const SyntaxNode& a, const SyntaxNode& b) { return a.token_hash == b.token_hash; }
inline bool same_separators(const SyntaxNode& a, const SyntaxNode& b) { return a.separator_hash == b.separator_hash; }

// The stretch of `a`'s own tokens that differs from `b`'s (common leading
// and trailing tokens left out), on a's side; nothing when a has no token
// in it (tokens were only added).
std::optional<ByteRange> changed_token_span(const SyntaxNode& a, std::string_view a_text, const SyntaxNode& b,
                                            std::string_view b_text);
// The same for the separators.
std::optional<ByteRange> changed_separator_span(const SyntaxNode& a, std::string_view a_text, const SyntaxNode& b,
                                                std::string_view b_text);

// Byte range of a node, through the index the tree holds.
std::optional<ByteRange> named_node_range(const SyntaxTree& tree, SyntaxNodeId id);

// The node's bytes with ill-formed UTF-8 replaced by U+FFFD.
std::string node_source_text(std::string_view text, TSNode node);
std::string range_source_text(std::string_view text, ByteRange range);

// Calls `visit` on the nodes of a parse, each before its children and its
// later siblings, for as long as it answers true: false where it stopped the
// walk, true where it saw every node.
template <class Visit>
bool for_each_node_preorder_while(const TSTree* parse, Visit&& visit) {
  TSTreeCursor cursor = ts_tree_cursor_new(ts_tree_root_node(parse));
  bool whole = true;
  for (;;) {
    if (!visit(ts_tree_cursor_current_node(&cursor))) {
      whole = false;
      break;
    }
    if (ts_tree_cursor_goto_first_child(&cursor)) continue;
    bool done = false;
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (!ts_tree_cursor_goto_parent(&cursor)) {
        done = true;
        break;
      }
    }
    if (done) break;
  }
  ts_tree_cursor_delete(&cursor);
  return whole;
}

// Calls `visit` on every node of a parse, each before its children and its
// later siblings.
template <class Visit>
void for_each_node_preorder(const TSTree* parse, Visit&& visit) {
  for_each_node_preorder_while(parse, [&](TSNode node) {
    visit(node);
    return true;
  });
}

// Calls `visit` on each child of `parent` (anonymous ones counted), in
// order.
template <class Visit>
void for_each_child(TSNode parent, Visit&& visit) {
  TSTreeCursor cursor = ts_tree_cursor_new(parent);
  for (bool more = ts_tree_cursor_goto_first_child(&cursor); more; more = ts_tree_cursor_goto_next_sibling(&cursor)) {
    visit(ts_tree_cursor_current_node(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
}

// The same for the root of a parse.
template <class Visit>
void for_each_root_child(const TSTree* parse, Visit&& visit) {
  for_each_child(ts_tree_root_node(parse), std::forward<Visit>(visit));
}

// Pre-order list of the named nodes' byte ranges of a parse.
std::vector<ByteRange> collect_named_node_ranges(const TSTree* parse);

// The part of a kind text before its first ':'.
std::string_view kind_prefix(std::string_view kind_text);

}  // namespace quaverlin::semantic_diff
