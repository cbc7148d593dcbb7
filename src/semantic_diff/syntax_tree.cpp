#include "semantic_diff/syntax_tree.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "semantic_diff/task_thread.hpp"
#include "semantic_diff/text_hash.hpp"
#include "text/utf8.hpp"

namespace quaverlin::semantic_diff {
namespace {

TSNode field(TSNode node, const char* name) {
  return ts_node_child_by_field_name(node, name, static_cast<std::uint32_t>(std::strlen(name)));
}

// How a kind finds the node that names it (the kind text then reads
// kind:name).
enum class NameRule { none, name_field, key_or_name, element, jsx_element, jsx_attribute };

NameRule name_rule_of(std::string_view kind) {
  static constexpr std::string_view kByName[] = {
      "enum_item",          "struct_item",         "function_item",       "arrow_function",
      "let_declaration",    "class_definition",    "import_specifier",    "export_specifier",
      "method_definition",  "class_declaration",   "jsx_opening_element", "jsx_closing_element",
      "function_definition", "variable_declarator", "function_declaration", "interface_declaration",
      "type_alias_declaration"};
  for (auto k : kByName)
    if (kind == k) return NameRule::name_field;
  if (kind == "pair" || kind == "property_signature") return NameRule::key_or_name;
  if (kind == "element" || kind == "self_closing_tag") return NameRule::element;
  if (kind == "jsx_element" || kind == "jsx_self_closing_element") return NameRule::jsx_element;
  if (kind == "jsx_attribute") return NameRule::jsx_attribute;
  return NameRule::none;
}

TSNode name_node_of(TSNode node, NameRule rule) {
  switch (rule) {
    case NameRule::none:
      return TSNode{};
    case NameRule::name_field:
      return field(node, "name");
    case NameRule::key_or_name: {
      TSNode key = field(node, "key");
      return ts_node_is_null(key) ? field(node, "name") : key;
    }
    case NameRule::element: {
      TSNode tag = field(node, "tag_name");
      if (!ts_node_is_null(tag)) return tag;
      if (ts_node_child_count(node) > 0) {
        TSNode first = ts_node_child(node, 0);
        if (std::string_view(ts_node_type(first)) == "tag_name") return first;
      }
      return TSNode{};
    }
    case NameRule::jsx_element: {
      TSNode open = field(node, "open_tag");
      if (ts_node_is_null(open)) open = field(node, "name");
      if (!ts_node_is_null(open)) {
        TSNode name = field(open, "name");
        if (!ts_node_is_null(name)) return name;
      }
      return field(node, "name");
    }
    case NameRule::jsx_attribute:
      return ts_node_named_child_count(node) > 0 ? ts_node_named_child(node, 0) : TSNode{};
  }
  return TSNode{};
}

// Per symbol of a grammar: its kind and how it is named, looked up once per
// symbol instead of once per node. One grammar per thread is remembered.
struct SymbolInfo {
  std::string_view kind;
  NameRule rule = NameRule::none;
};

const std::vector<SymbolInfo>& symbol_table(const TSLanguage* language) {
  thread_local const TSLanguage* last = nullptr;
  thread_local std::vector<SymbolInfo> table;
  if (language != last) {
    const auto count = ts_language_symbol_count(language);
    table.assign(count, {});
    for (TSSymbol s = 0; s < count; ++s) {
      const char* name = ts_language_symbol_name(language, s);
      if (!name) continue;
      table[s].kind = name;
      table[s].rule = name_rule_of(table[s].kind);
    }
    last = language;
  }
  return table;
}

ByteRange range_of(TSNode node) { return {ts_node_start_byte(node), ts_node_end_byte(node)}; }

// A node's kind as the trees name it.
std::string_view kind_name(TSNode n, const std::vector<SymbolInfo>& symbols) {
  const TSSymbol symbol = ts_node_symbol(n);
  return symbol < symbols.size() ? symbols[symbol].kind : std::string_view(ts_node_type(n));
}

// A node's kind with the name its kind is named by ("kind:name"); nothing
// when the kind is not named or the node has no name.
std::optional<std::string> named_kind_text(TSNode n, std::string_view text, const std::vector<SymbolInfo>& symbols) {
  const TSSymbol symbol = ts_node_symbol(n);
  const std::string_view kind = kind_name(n, symbols);
  const NameRule rule = symbol < symbols.size() ? symbols[symbol].rule : name_rule_of(kind);
  if (rule == NameRule::none) return std::nullopt;
  TSNode name = name_node_of(n, rule);
  if (ts_node_is_null(name)) return std::nullopt;
  std::string named = node_source_text(text, name);
  if (named.empty()) return std::nullopt;
  return std::string(kind) + ':' + named;
}

// Separators come and go with the elements they separate (a new list item
// brings its comma): they are kept apart from the tokens, so that adding an
// element is not also an edit of its parent. Tokens of white space only (a
// Go statement's line end) are layout and kept nowhere.
enum class TokenRole { token, separator, layout };

TokenRole token_role(std::string_view text, ByteRange r) {
  if (r.first >= r.second || r.second > text.size()) return TokenRole::layout;
  const auto t = text.substr(r.first, r.second - r.first);
  if (t == "," || t == ";") return TokenRole::separator;
  return t.find_first_not_of(" \t\r\n") == std::string_view::npos ? TokenRole::layout : TokenRole::token;
}

std::uint64_t hash_ranges(std::span<const ByteRange> ranges, std::string_view text) {
  SipHash13 h;
  for (auto r : ranges) {
    const std::size_t end = std::min<std::size_t>(r.second, text.size());
    if (r.first < end) h.write(text.data() + r.first, end - r.first);
    h.write(0);
  }
  return h.finish();
}

std::optional<ByteRange> changed_span(std::span<const ByteRange> a, std::string_view a_text,
                                      std::span<const ByteRange> b, std::string_view b_text) {
  auto piece = [](std::string_view text, ByteRange r) { return text.substr(r.first, r.second - r.first); };
  std::size_t front = 0;
  while (front < a.size() && front < b.size() && piece(a_text, a[front]) == piece(b_text, b[front])) ++front;
  std::size_t back = 0;
  while (back < a.size() - front && back < b.size() - front &&
         piece(a_text, a[a.size() - 1 - back]) == piece(b_text, b[b.size() - 1 - back]))
    ++back;
  if (front + back >= a.size()) return std::nullopt;
  return ByteRange{a[front].first, a[a.size() - 1 - back].second};
}

void hash_tokens(SyntaxTree& tree, std::string_view text) {
  for (auto& node : tree.nodes) {
    if (!node.tokens.empty()) node.token_hash = hash_ranges(node.tokens, text);
    if (!node.separators.empty()) node.separator_hash = hash_ranges(node.separators, text);
  }
}

}  // namespace

std::string range_source_text(std::string_view text, ByteRange range) {
  return text::lossy_utf8(text.substr(range.first, range.second - range.first));
}

std::string node_source_text(std::string_view text, TSNode node) { return range_source_text(text, range_of(node)); }

std::string_view kind_prefix(std::string_view kind_text) {
  auto colon = kind_text.find(':');
  return colon == std::string_view::npos ? kind_text : kind_text.substr(0, colon);
}

namespace {

// Lays out per-node lists in one store: `items` holds (owner, item) in the
// order found, which is each owner's own order; the nodes get views.
template <class Item, class View>
void lay_out(std::vector<std::pair<SyntaxNodeId, Item>>& items, SyntaxNodes& nodes,
             std::vector<Item>& store, View SyntaxNode::*view) {
  std::vector<std::uint32_t> start(nodes.size() + 1, 0);
  for (const auto& [owner, item] : items) ++start[owner + 1];
  for (std::size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
  store.resize(items.size());
  std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
  for (const auto& [owner, item] : items) store[next[owner]++] = item;
  for (std::size_t i = 0; i < nodes.size(); ++i)
    nodes[i].*view = View(store.data() + start[i], start[i + 1] - start[i]);
}

}  // namespace

namespace {

// Stands for the node whose children a walk reads, among the owners of its
// first level, until the walks' nodes are numbered as one tree.
constexpr SyntaxNodeId kWalkHost = 0xFFFFFFFEu;
// How many bytes a walk hashes at most between two looks at its limits.
constexpr std::size_t kHashedBytesPerLook = std::size_t{1} << 20;

// One walk over a run of the children of one node of the parse (the root,
// or an inner node a walk before made), and what it makes: their nodes in
// pre-order, each numbered by its place here counted from 1, and the
// tokens and separators of each, in the order found.
struct ChildrenWalk {
  // Whether the host is the root; else the walk whose last node it is, and
  // its place among the children that walk reads (unnamed ones counted).
  bool of_root = true;
  std::size_t host_walk = 0;
  std::uint32_t host_child = 0;
  std::size_t host_depth = 1;  // inner tree nodes from the root to the host
  // The parse it reads, among the pieces, and how many children of the
  // root the pieces before that one hold.
  std::size_t piece = 0;
  std::size_t piece_offset = 0;
  std::size_t room = 0;        // the most nodes it makes
  // The host's children walked, [first_child, end_child); the last is only
  // made, its children walked later, when `last_made_only`.
  std::size_t first_child = 0, end_child = 0;
  bool last_made_only = false;
  // Of the root's children only: the first outside child the walk may take,
  // and whether it takes those after all.
  std::size_t first_outside = 0;
  bool takes_the_rest = false;

  std::vector<SyntaxNode> nodes;
  std::vector<std::pair<SyntaxNodeId, ByteRange>> tokens, separators;
  std::deque<std::string> made_texts;
  // Nodes that span just what the root does: the root's hash is theirs.
  std::vector<SyntaxNodeId> root_sized;
  bool done = false;
};

// What every walk of one build reads.
struct WalkInput {
  const std::vector<ChildrenWalk>& walks;
  std::string_view text;  // the tree's own copy, which its views point into
  const NormalizedText& normal;  // the text as the nodes' hashes read it
  const std::vector<SymbolInfo>& symbols;
  const TreeBuildLimits& limits;
  const std::function<void(TSNode)>& visit;
  const RootSelection& selection;
  const std::vector<OutsideChild>* outside;
  ByteRange root_range;
  const std::atomic<bool>& stop;
  // Nodes made by all walks, as far as each has told (each tells every so
  // many nodes): past the node limit, every walk stops.
  std::atomic<std::size_t>& made;
};

// The node of `parse` whose children the walk reads: from the root, one
// child per walk above it (a few at most).
TSNode host_of(const TSTree* parse, const std::vector<ChildrenWalk>& walks, const ChildrenWalk& walk) {
  std::vector<std::uint32_t> path;
  for (const ChildrenWalk* w = &walk; !w->of_root; w = &walks[w->host_walk]) path.push_back(w->host_child);
  TSNode host = ts_tree_root_node(parse);
  for (auto child = path.rbegin(); child != path.rend(); ++child) host = ts_node_child(host, *child);
  return host;
}

// Walks the run of children `walk` names in `parse`, which no other thread
// reads meanwhile.
bool walk_children(const WalkInput& in, const TSTree* parse, ChildrenWalk& walk) {
  const std::string_view text = in.text;
  const auto& limits = in.limits;
  const auto& selection = in.selection;
  const bool of_root = walk.of_root;
  const std::vector<OutsideChild>* outside = of_root ? in.outside : nullptr;
  auto& nodes = walk.nodes;
  nodes.reserve(std::min(walk.room, limits.max_nodes));
  // The leaf's text as it stands when it is UTF-8, else mended.
  auto leaf_text_of = [&](ByteRange r) -> std::string_view {
    const auto piece = text.substr(r.first, r.second - r.first);
    if (text::is_valid_utf8(piece)) return piece;
    return walk.made_texts.emplace_back(text::lossy_utf8(piece));
  };
  auto kind_text_of = [&](TSNode n) -> std::string_view {
    auto named = named_kind_text(n, text, in.symbols);
    if (!named) return kind_name(n, in.symbols);
    return walk.made_texts.emplace_back(std::move(*named));
  };
  // Past the node limit with one more node, counting the root.
  auto full = [&] { return nodes.size() + 1 >= limits.max_nodes; };
  std::size_t root_index = walk.piece_offset + walk.first_child + walk.first_outside;  // outside ones counted
  // The outside children that start before `before`, each left out: a
  // leaf of its whole text, or a token of the root. False past the node
  // limit.
  std::size_t next_outside = walk.first_outside;
  auto take_outside_before = [&](std::uint32_t before) {
    while (outside && next_outside < outside->size() && (*outside)[next_outside].range.first < before) {
      const OutsideChild& child = (*outside)[next_outside++];
      ++root_index;
      if (!child.named) {
        switch (token_role(text, child.range)) {
          case TokenRole::token:
            walk.tokens.emplace_back(kWalkHost, child.range);
            break;
          case TokenRole::separator:
            walk.separators.emplace_back(kWalkHost, child.range);
            break;
          case TokenRole::layout:
            break;
        }
        continue;
      }
      if (full()) return false;
      SyntaxNode node;
      node.kind_text = walk.made_texts.emplace_back(child.kind_text);
      node.range = child.range;
      node.subtree_hash = child.text_hash;
      node.parent = kWalkHost;
      node.leaf_text = child.utf8 ? text.substr(child.range.first, child.range.second - child.range.first)
                                  : leaf_text_of(node.range);
      nodes.push_back(node);
    }
    return true;
  };
  constexpr std::uint32_t kAfterAll = 0xFFFFFFFFu;
  auto end_walk = [&] {
    walk.done = !walk.takes_the_rest || take_outside_before(kAfterAll);
    return walk.done;
  };

  TSTreeCursor cursor = ts_tree_cursor_new(host_of(parse, in.walks, walk));
  struct CursorFree {
    TSTreeCursor* c;
    ~CursorFree() { ts_tree_cursor_delete(c); }
  } cursor_guard{&cursor};
  if (walk.first_child == walk.end_child || !ts_tree_cursor_goto_first_child(&cursor)) return end_walk();
  for (std::size_t k = 0; k < walk.first_child; ++k) ts_tree_cursor_goto_next_sibling(&cursor);
  std::size_t child_index = walk.first_child;
  // Per level of the walk, the tree node that owns the nodes there: their
  // parent when it is an inner node of the tree; kNoNode below a leaf or a
  // token, where only `visit` looks.
  std::vector<SyntaxNodeId> owners{kWalkHost};
  ByteRange hashed_range = in.root_range;
  std::uint64_t hashed = 0;
  std::size_t depth = walk.host_depth;  // inner tree nodes among the owners
  std::size_t visited = 0, told = 0;
  // Bytes hashed since the last look at the limits: a deep chain of nodes
  // over a long text hashes that text once per level, so the looks also
  // come by the bytes hashed and not only by the nodes visited.
  std::size_t hashed_bytes = 0;
  while (true) {
    TSNode n = ts_tree_cursor_current_node(&cursor);
    if ((++visited & 4095) == 0 || hashed_bytes > kHashedBytesPerLook) {
      hashed_bytes = 0;
      const std::size_t more = nodes.size() - told;
      told = nodes.size();
      // The root counted.
      if (in.made.fetch_add(more, std::memory_order_relaxed) + more + 1 > limits.max_nodes ||
          in.stop.load(std::memory_order_relaxed) ||
          (limits.deadline && std::chrono::steady_clock::now() > *limits.deadline))
        return false;
    }
    const bool first_level = owners.size() == 1;
    if (first_level && !take_outside_before(ts_node_start_byte(n))) return false;
    const bool left_out = of_root && selection.keep && first_level &&
                          (root_index >= selection.keep->size() || !(*selection.keep)[root_index]);
    const bool visiting = in.visit && (!left_out || selection.visit_left_out);
    if (visiting) in.visit(n);
    const SyntaxNodeId owner = owners.back();
    SyntaxNodeId below = kNoNode;
    bool descend = visiting;
    if (owner != kNoNode) {
      if (!ts_node_is_named(n)) {
        switch (token_role(text, range_of(n))) {
          case TokenRole::token:
            walk.tokens.emplace_back(owner, range_of(n));
            break;
          case TokenRole::separator:
            walk.separators.emplace_back(owner, range_of(n));
            break;
          case TokenRole::layout:
            break;
        }
      } else {
        if (full()) return false;
        auto id = static_cast<SyntaxNodeId>(nodes.size() + 1);
        SyntaxNode node;
        node.kind_text = kind_text_of(n);
        node.range = range_of(n);
        // A node often spans just what its parent does (a statement of one
        // call): the parent's hash then serves.
        if (node.range != hashed_range) {
          hashed_range = node.range;
          hashed = in.normal.hash(node.range.first, node.range.second);
          hashed_bytes += node.range.second - node.range.first;
        }
        if (node.range == in.root_range) walk.root_sized.push_back(id);
        node.subtree_hash = hashed;
        node.parent = owner;
        // A child left out stands as one leaf of its whole text: it keeps
        // its place among its siblings, which is what tells a move.
        const bool inner = !left_out && ts_node_named_child_count(n) > 0;
        if (!inner) node.leaf_text = leaf_text_of(node.range);
        nodes.push_back(node);
        if (inner) {
          if (depth >= limits.max_depth) return false;
          below = id;
          descend = !(first_level && walk.last_made_only && child_index + 1 == walk.end_child);
        }
      }
    }
    if (descend && ts_tree_cursor_goto_first_child(&cursor)) {
      owners.push_back(below);
      if (below != kNoNode) ++depth;
      continue;
    }
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      ts_tree_cursor_goto_parent(&cursor);
      if (owners.back() != kNoNode) --depth;
      owners.pop_back();
      if (owners.empty()) return end_walk();
    }
    if (owners.size() == 1) {
      ++root_index;
      if (++child_index == walk.end_child) return end_walk();
    }
  }
}

// From this many nodes of the parse (unnamed ones counted) on, a build
// without a visit walks on several threads, one more for each as many
// more nodes: below, a thread costs more than it saves. Each thread takes
// about two walks, so that one slow walk holds up little. The two sides'
// trees are built at once, each on at most half the kept threads.
constexpr std::size_t kNodesPerThread = 4 * 1024;
constexpr std::size_t kMostThreads = kMostKeptThreads / 2;
constexpr std::size_t kWalksPerThread = 2;
// A walk's children are split into walks of their own this many levels
// below the root at most, and a build has about this many walks per thread
// at most: a chain of nested nodes is then split a few times only, and a
// deep one is walked (and refused past the depth limit) by one walk.
constexpr std::size_t kMostNesting = 8;
constexpr std::size_t kMostWalksPerThread = 16;

// How a build's walks are cut.
struct WalkPlan {
  std::size_t grain;  // about this many nodes per walk
  std::size_t most_depth;  // no walk is split off at this depth or deeper
  std::size_t most_walks;
  std::vector<ChildrenWalk>& walks;
};

// The walks that make the nodes below `host` (the root, or child
// `host_child` of the last walk's host, made last by that walk) in
// pre-order, each about `grain` nodes: a child larger than that ends a
// walk, which makes it alone, and its children are walked after it the
// same way, while the plan allows. `room` holds the room of each of the
// host's children, `kept` whether it is kept (for the root).
void plan_walks(TSNode host, bool of_root, std::size_t host_walk, std::uint32_t host_child, std::size_t host_depth,
                const std::vector<std::size_t>& room, const std::vector<bool>& kept, const WalkPlan& plan) {
  auto& walks = plan.walks;
  std::vector<TSNode> children;
  for_each_child(host, [&](TSNode child) { children.push_back(child); });
  auto open = [&](std::size_t first) {
    auto& walk = walks.emplace_back();
    walk.of_root = of_root;
    walk.host_walk = host_walk;
    walk.host_child = host_child;
    walk.host_depth = host_depth;
    walk.first_child = walk.end_child = first;
    return walks.size() - 1;
  };
  std::size_t current = open(0);
  const bool may_split = host_depth <= kMostNesting && host_depth + 1 < plan.most_depth;
  for (std::size_t c = 0; c < children.size(); ++c) {
    const TSNode child = children[c];
    const bool split = may_split && walks.size() < plan.most_walks && room[c] > plan.grain && kept[c] &&
                       ts_node_is_named(child) && ts_node_named_child_count(child) > 0;
    walks[current].end_child = c + 1;
    if (split) {
      walks[current].last_made_only = true;
      ++walks[current].room;
      std::vector<std::size_t> child_room;
      for_each_child(child, [&](TSNode grandchild) { child_room.push_back(ts_node_descendant_count(grandchild)); });
      plan_walks(child, false, current, static_cast<std::uint32_t>(c), host_depth + 1, child_room,
                 std::vector<bool>(child_room.size(), true), plan);
    } else {
      walks[current].room += room[c];
      if (walks[current].room < plan.grain || walks.size() >= plan.most_walks) continue;
    }
    current = open(c + 1);
  }
}

// Per first-level node of a piece's walk (every child of its root kept),
// where its nodes end: the next one's place, or the end.
std::size_t subtree_end(const std::vector<SyntaxNode>& nodes, std::size_t head) {
  std::size_t end = head + 1;
  while (end < nodes.size() && nodes[end].parent != kWalkHost) ++end;
  return end;
}

}  // namespace

struct WalkedPiece::Walk {
  ChildrenWalk nodes;
  std::string_view text;  // what the nodes' leaf texts point into
};

WalkedPiece::WalkedPiece() = default;
WalkedPiece::WalkedPiece(WalkedPiece&&) noexcept = default;
WalkedPiece& WalkedPiece::operator=(WalkedPiece&&) noexcept = default;
WalkedPiece::~WalkedPiece() = default;

WalkedPiece walk_piece(const TSTree* piece, std::string_view text, const NormalizedText& normal,
                       const TreeBuildLimits& limits) {
  WalkedPiece out;
  try {
    auto made = std::make_unique<WalkedPiece::Walk>();
    made->text = text;
    std::vector<ChildrenWalk> walks(1);
    ChildrenWalk& walk = walks.front();
    const TSNode root = ts_tree_root_node(piece);
    walk.end_child = ts_node_child_count(root);
    walk.room = ts_node_descendant_count(root);
    const std::function<void(TSNode)> no_visit;
    const RootSelection every_child;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> counted{0};
    // No node spans this: the root's own range is known once every piece
    // is in, and a node that spans it hashes its text the same.
    constexpr ByteRange kNoRange{0xFFFFFFFFu, 0xFFFFFFFFu};
    const WalkInput input{walks, text, normal, symbol_table(ts_tree_language(piece)), limits, no_visit,
                          every_child, nullptr, kNoRange, stop, counted};
    if (!walk_children(input, piece, walk)) return out;
    made->nodes = std::move(walk);
    out.walk = std::move(made);
  } catch (...) {
    out.walk.reset();
  }
  return out;
}

namespace {

using OwnedRanges = std::vector<std::pair<SyntaxNodeId, ByteRange>>;

// The nodes below the root the build's walks would make, straight into
// `tree` after its root, from the pieces' own walks: each child the
// selection leaves out becomes one leaf of its whole text (its nodes and
// tokens below dropped), and the outside children go in between, as the
// build's walks take them. The tokens and separators go to the lists given,
// by owner. The leaf texts point into `own`, the tree's copy of the text.
// False where a walk does not read as its piece (the pieces are then
// walked anew).
bool nodes_from_pieces(std::span<const TSTree* const> pieces, std::span<WalkedPiece> walked, std::string_view own,
                       const RootSelection& selection, const std::vector<OutsideChild>* outside, SyntaxTree& tree,
                       OwnedRanges& out_tokens, OwnedRanges& out_separators) {
  // A deque's texts stay where they are as it moves, and the deques
  // already kept stay where they are as one more comes.
  std::deque<std::string>& made_here = tree.walk_texts.emplace_back();
  auto leaf_text_of = [&](ByteRange r) -> std::string_view {
    const auto piece = own.substr(r.first, r.second - r.first);
    if (text::is_valid_utf8(piece)) return piece;
    return made_here.emplace_back(text::lossy_utf8(piece));
  };
  auto& nodes_out = tree.nodes;
  std::size_t root_index = 0, next_outside = 0;
  auto take_outside_before = [&](std::uint32_t before) {
    while (outside && next_outside < outside->size() && (*outside)[next_outside].range.first < before) {
      const OutsideChild& child = (*outside)[next_outside++];
      ++root_index;
      if (!child.named) {
        switch (token_role(own, child.range)) {
          case TokenRole::token:
            out_tokens.emplace_back(0, child.range);
            break;
          case TokenRole::separator:
            out_separators.emplace_back(0, child.range);
            break;
          case TokenRole::layout:
            break;
        }
        continue;
      }
      SyntaxNode node;
      node.kind_text = made_here.emplace_back(child.kind_text);
      node.range = child.range;
      node.subtree_hash = child.text_hash;
      node.parent = 0;
      node.leaf_text = child.utf8 ? own.substr(child.range.first, child.range.second - child.range.first)
                                  : leaf_text_of(node.range);
      nodes_out.push_back(node);
    }
  };
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    WalkedPiece::Walk& raw = *walked[p].walk;
    if (!raw.nodes.made_texts.empty()) tree.walk_texts.push_back(std::move(raw.nodes.made_texts));
    const std::string_view from = raw.text;
    auto rebased = [&](std::string_view view) {
      if (view.data() < from.data() || view.data() > from.data() + from.size()) return view;
      return own.substr(static_cast<std::size_t>(view.data() - from.data()), view.size());
    };
    const auto& nodes = raw.nodes.nodes;
    const auto& tokens = raw.nodes.tokens;
    const auto& separators = raw.nodes.separators;
    // Per node of the piece's walk (numbered from 1), its id in the tree.
    std::vector<SyntaxNodeId> renumbered(nodes.size() + 1, kNoNode);
    std::size_t next_node = 0, next_token = 0, next_separator = 0;
    bool fits = true;
    // The tokens of the nodes below a first-level node, up to `end`
    // (numbered from 1), kept or dropped.
    auto take_tokens = [&](const OwnedRanges& from_walk, std::size_t& next, OwnedRanges& to, std::size_t end,
                           bool keep) {
      for (; next < from_walk.size() && from_walk[next].first != kWalkHost && from_walk[next].first <= end; ++next)
        if (keep) to.emplace_back(renumbered[from_walk[next].first], from_walk[next].second);
    };
    for_each_root_child(pieces[p], [&](TSNode child) {
      if (!fits) return;
      take_outside_before(ts_node_start_byte(child));
      const std::size_t index = root_index++;
      const ByteRange range = range_of(child);
      if (!ts_node_is_named(child)) {
        auto take_root_token = [&](const OwnedRanges& from_walk, std::size_t& next, OwnedRanges& to) {
          fits = next < from_walk.size() && from_walk[next].first == kWalkHost && from_walk[next].second == range;
          if (fits) to.emplace_back(0, from_walk[next++].second);
        };
        switch (token_role(own, range)) {
          case TokenRole::token:
            take_root_token(tokens, next_token, out_tokens);
            break;
          case TokenRole::separator:
            take_root_token(separators, next_separator, out_separators);
            break;
          case TokenRole::layout:
            break;
        }
        return;
      }
      if (next_node >= nodes.size() || nodes[next_node].parent != kWalkHost || nodes[next_node].range != range) {
        fits = false;
        return;
      }
      const std::size_t end = subtree_end(nodes, next_node);
      const bool keep = !selection.keep || (index < selection.keep->size() && (*selection.keep)[index]);
      if (keep) {
        for (std::size_t k = next_node; k < end; ++k) {
          SyntaxNode node = nodes[k];
          node.parent = node.parent == kWalkHost ? 0 : renumbered[node.parent];
          if (node.leaf_text) node.leaf_text = rebased(*node.leaf_text);
          renumbered[k + 1] = static_cast<SyntaxNodeId>(nodes_out.size());
          nodes_out.push_back(node);
        }
      } else {
        // Left out: one leaf of its whole text.
        SyntaxNode node = nodes[next_node];
        node.parent = 0;
        node.leaf_text = node.leaf_text ? rebased(*node.leaf_text) : leaf_text_of(node.range);
        nodes_out.push_back(node);
      }
      take_tokens(tokens, next_token, out_tokens, end, keep);
      take_tokens(separators, next_separator, out_separators, end, keep);
      next_node = end;
    });
    if (!fits || next_node != nodes.size() || next_token != tokens.size() || next_separator != separators.size())
      return false;
  }
  take_outside_before(0xFFFFFFFFu);
  return true;
}

}  // namespace

namespace {

std::optional<SyntaxTree> tree_of_walks(SyntaxTree tree, const SyntaxNode& root_node, std::vector<ChildrenWalk>& walks,
                                        const TreeBuildLimits& limits, const RootSelection& selection,
                                        std::string_view text);
void finish_tree(SyntaxTree& tree, OwnedRanges& tokens, OwnedRanges& separators, std::string_view text);

std::optional<SyntaxTree> build_from(std::span<const TSTree* const> pieces, std::string_view text,
                                     const TreeBuildLimits& limits, const std::function<void(TSNode)>& visit,
                                     const RootSelection& selection, std::span<WalkedPiece> walked = {},
                                     const NormalizedText* given_normal = nullptr) {
  SyntaxTree tree;
  tree.source = std::make_unique<char[]>(text.size() + 1);
  std::copy(text.begin(), text.end(), tree.source.get());
  const std::string_view own(tree.source.get(), text.size());
  const auto& symbols = symbol_table(ts_tree_language(pieces.front()));

  TSNode root = ts_tree_root_node(pieces.front());
  const std::vector<OutsideChild>* outside =
      selection.outside && !selection.outside->empty() ? selection.outside : nullptr;
  // Per child of the root: the room its nodes may take (every node
  // counted, unnamed ones too), whether it is kept, and where it starts.
  std::vector<std::size_t> room;
  std::vector<bool> kept;
  std::vector<std::uint32_t> starts;
  // Per piece, where its children begin among the root's (outside ones
  // not counted).
  std::vector<std::size_t> piece_first;
  {
    std::size_t index = 0, next_outside = 0;
    for (const TSTree* parse : pieces) {
    piece_first.push_back(room.size());
    for_each_root_child(parse, [&](TSNode child) {
      // The flags count the outside children too, as the walk does.
      while (outside && next_outside < outside->size() &&
             (*outside)[next_outside].range.first < ts_node_start_byte(child)) {
        ++next_outside;
        ++index;
      }
      kept.push_back(!selection.keep || (index < selection.keep->size() && (*selection.keep)[index]));
      room.push_back(kept.back() ? ts_node_descendant_count(child) : 1);
      starts.push_back(ts_node_start_byte(child));
      ++index;
    });
    }
  }
  SyntaxNode root_node;
  root_node.kind_text = kind_name(root, symbols);
  root_node.range = range_of(root);
  if (outside || pieces.size() > 1) {
    // The root of a whole parse: from its first child to the end.
    std::uint32_t first = outside ? outside->front().range.first : root_node.range.first;
    if (!starts.empty()) first = std::min(first, starts.front());
    root_node.range = {first, static_cast<std::uint32_t>(text.size())};
  }
  if (starts.empty() && !outside) {
    const auto piece = own.substr(root_node.range.first, root_node.range.second - root_node.range.first);
    root_node.leaf_text =
        text::is_valid_utf8(piece) ? piece : std::string_view(tree.made_texts.emplace_back(text::lossy_utf8(piece)));
  }
  if (visit) visit(root);

  // One walk over every child when a visit has to see the nodes in order,
  // or the parse is small; then one last walk of the root's children
  // takes the outside children after all.
  std::size_t total_room = 0;
  for (std::size_t r : room) total_room += r;
  std::vector<ChildrenWalk> walks;
  // Walked already where each piece was parsed: their nodes are laid out
  // as the walks below would make them, beside the root's hash.
  if (!visit && !walked.empty() && walked.size() == pieces.size() &&
      std::ranges::none_of(walked, [](const WalkedPiece& w) { return w.empty(); })) {
    std::size_t most = 1 + (outside ? outside->size() : 0);
    for (const auto& w : walked) most += w.walk->nodes.nodes.size();
    tree.nodes.reserve(std::min(most, limits.max_nodes + 1) + selection.more_nodes);
    tree.nodes.push_back(root_node);
    OwnedRanges tokens, separators;
    bool laid_out = false;
    std::uint64_t root_hash = 0;
    run_side_by_side(
        [&] { laid_out = nodes_from_pieces(pieces, walked, own, selection, outside, tree, tokens, separators); },
        [&] {
          root_hash = given_normal ? given_normal->hash(root_node.range.first, root_node.range.second)
                                   : normalized_text_hash(own, root_node.range.first, root_node.range.second);
        });
    if (laid_out) {
      if (tree.nodes.size() > limits.max_nodes) return std::nullopt;
      tree.nodes.front().subtree_hash = root_hash;
      finish_tree(tree, tokens, separators, text);
      return tree;
    }
    tree.nodes.clear();
    tree.walk_texts.clear();
  }
  const std::size_t threads = visit ? 1 : std::clamp<std::size_t>(total_room / kNodesPerThread, 1, kMostThreads);
  const std::size_t grain = threads == 1 ? total_room + 1 : total_room / (threads * kWalksPerThread) + 1;
  const WalkPlan plan{grain, limits.max_depth, threads == 1 ? 1 : threads * kMostWalksPerThread, walks};
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    const std::size_t first = piece_first[p];
    const std::size_t end = p + 1 < pieces.size() ? piece_first[p + 1] : room.size();
    const std::size_t planned = walks.size();
    plan_walks(ts_tree_root_node(pieces[p]), true, 0, 0, 1,
               std::vector<std::size_t>(room.begin() + static_cast<std::ptrdiff_t>(first),
                                        room.begin() + static_cast<std::ptrdiff_t>(end)),
               std::vector<bool>(kept.begin() + static_cast<std::ptrdiff_t>(first),
                                 kept.begin() + static_cast<std::ptrdiff_t>(end)),
               plan);
    for (std::size_t w = planned; w < walks.size(); ++w) {
      walks[w].piece = p;
      walks[w].piece_offset = first;
    }
  }
  {
    auto& rest = walks.emplace_back();
    rest.piece = pieces.size() - 1;
    rest.piece_offset = piece_first.back();
    rest.first_child = rest.end_child = room.size() - piece_first.back();
    rest.room = outside ? outside->size() : 0;
  }
  walks.back().takes_the_rest = true;
  // Where among the outside children each walk of the root's starts: past
  // those before the child ahead of its first.
  for (auto& walk : walks) {
    if (!walk.of_root || walk.piece_offset + walk.first_child == 0 || !outside) continue;
    const std::uint32_t after = starts[walk.piece_offset + walk.first_child - 1];
    walk.first_outside = static_cast<std::size_t>(
        std::ranges::partition_point(*outside, [&](const OutsideChild& c) { return c.range.first < after; }) -
        outside->begin());
  }
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> made{0};
  const NormalizedText normal(own);
  const WalkInput input{walks, own, normal, symbols, limits, visit, selection, outside, root_node.range, stop, made};
  // A parse is read by one thread at a time: on threads, each thread reads
  // a copy of its own (which shares the parse's nodes), made here.
  std::vector<std::vector<TreePtr>> copies;
  if (threads > 1) {
    copies.resize(threads);
    for (auto& copy : copies)
      for (const TSTree* parse : pieces) copy.emplace_back(ts_tree_copy(parse));
  }
  std::atomic<std::size_t> next_copy{0};
  // The root's own hash is found beside the walks: it reads the whole text
  // (its blocks, made once for every walk).
  std::atomic<std::size_t> next_task{0};
  auto work = [&] {
    // `work` runs once per thread, on `threads` threads at most.
    const std::vector<TreePtr>* mine = copies.empty() ? nullptr : &copies[next_copy++];
    for (std::size_t task = next_task++; task <= walks.size(); task = next_task++) {
      if (task == walks.size()) {
        root_node.subtree_hash = normal.hash(root_node.range.first, root_node.range.second);
        continue;
      }
      const std::size_t piece = walks[task].piece;
      if (!walk_children(input, mine ? (*mine)[piece].get() : pieces[piece], walks[task])) {
        stop = true;
      }
    }
  };
  if (threads == 1) {
    work();
  } else {
    run_on_threads(threads, work);
  }
  return tree_of_walks(std::move(tree), root_node, walks, limits, selection, text);
}

// The tree of the root and what the walks made, one after the other in
// pre-order.
std::optional<SyntaxTree> tree_of_walks(SyntaxTree tree, const SyntaxNode& root_node, std::vector<ChildrenWalk>& walks,
                                        const TreeBuildLimits& limits, const RootSelection& selection,
                                        std::string_view text) {
  std::size_t node_count = 1;
  for (const auto& walk : walks) {
    if (!walk.done) return std::nullopt;
    node_count += walk.nodes.size();
  }
  if (node_count > limits.max_nodes) return std::nullopt;

  // The walks' nodes one after the other in pre-order, each numbered anew
  // from where the walk before ended.
  std::vector<std::pair<SyntaxNodeId, ByteRange>> tokens, separators;
  std::vector<SyntaxNodeId> shift(walks.size(), 0);
  tree.nodes.reserve(node_count + selection.more_nodes);
  tree.nodes.push_back(root_node);
  for (std::size_t w = 0; w < walks.size(); ++w) {
    auto& walk = walks[w];
    shift[w] = static_cast<SyntaxNodeId>(tree.nodes.size() - 1);
    // A host other than the root is the last node its walk made.
    const SyntaxNodeId host =
        walk.of_root ? 0 : shift[walk.host_walk] + static_cast<SyntaxNodeId>(walks[walk.host_walk].nodes.size());
    auto renumbered = [&](SyntaxNodeId id) { return id == kWalkHost ? host : id + shift[w]; };
    for (SyntaxNode& node : walk.nodes) {
      node.parent = renumbered(node.parent);
      tree.nodes.push_back(node);
    }
    for (SyntaxNodeId id : walk.root_sized) tree.nodes[renumbered(id)].subtree_hash = root_node.subtree_hash;
    for (auto& [owner, r] : walk.tokens) tokens.emplace_back(renumbered(owner), r);
    for (auto& [owner, r] : walk.separators) separators.emplace_back(renumbered(owner), r);
    // A deque's texts stay where they are as it moves, and the deques
    // already kept stay where they are as one more comes.
    if (!walk.made_texts.empty()) tree.walk_texts.push_back(std::move(walk.made_texts));
  }

  finish_tree(tree, tokens, separators, text);
  return tree;
}

// Each node's children, tokens and separators (these by owner, in the
// order found), and the hashes of the latter.
void finish_tree(SyntaxTree& tree, OwnedRanges& tokens, OwnedRanges& separators, std::string_view text) {
  // Children in id order are each parent's children in source order; a
  // parent's list starts where the lists of the nodes before it end.
  const std::size_t n = tree.nodes.size();
  std::vector<std::uint32_t> count(n, 0);
  for (std::size_t id = 1; id < n; ++id) ++count[tree.nodes[id].parent];
  tree.child_store.resize(n > 0 ? n - 1 : 0);
  std::uint32_t at = 0;
  for (std::size_t id = 0; id < n; ++id) {
    tree.nodes[id].children = std::span<const SyntaxNodeId>(tree.child_store.data() + at, count[id]);
    at += count[id];
    count[id] = at - count[id];  // where the next child of this node goes
  }
  for (std::size_t id = 1; id < n; ++id)
    tree.child_store[count[tree.nodes[id].parent]++] = static_cast<SyntaxNodeId>(id);
  lay_out(tokens, tree.nodes, tree.token_store, &SyntaxNode::tokens);
  lay_out(separators, tree.nodes, tree.separator_store, &SyntaxNode::separators);
  hash_tokens(tree, text);
}

}  // namespace

std::optional<SyntaxTree> build_syntax_tree(const TSTree* parse, std::string_view text, const TreeBuildLimits& limits,
                                            const std::function<void(TSNode)>& visit, const RootSelection& selection) {
  const TSTree* const one[] = {parse};
  return build_from(one, text, limits, visit, selection);
}

std::optional<SyntaxTree> build_syntax_tree(std::span<const TSTree* const> pieces, std::string_view text,
                                            const TreeBuildLimits& limits, const RootSelection& selection) {
  if (pieces.empty()) return std::nullopt;
  return build_from(pieces, text, limits, {}, selection);
}

std::optional<SyntaxTree> build_syntax_tree(std::span<const TSTree* const> pieces, std::string_view text,
                                            const TreeBuildLimits& limits, const RootSelection& selection,
                                            std::span<WalkedPiece> walked, const NormalizedText& normal) {
  if (pieces.empty()) return std::nullopt;
  return build_from(pieces, text, limits, {}, selection, walked, &normal);
}

std::vector<OutsideChild> root_children_of(const TSTree* parse, std::string_view text) {
  return children_of(parse, ts_tree_root_node(parse), text);
}

std::vector<OutsideChild> children_of(const TSTree* parse, TSNode parent, std::string_view text) {
  const auto& symbols = symbol_table(ts_tree_language(parse));
  std::vector<OutsideChild> out;
  for_each_child(parent, [&](TSNode n) {
    OutsideChild child;
    child.range = range_of(n);
    child.first_row = ts_node_start_point(n).row;
    child.last_row = ts_node_end_point(n).row;
    child.named = ts_node_is_named(n);
    if (child.named) {
      auto named = named_kind_text(n, text, symbols);
      child.kind_text = named ? std::move(*named) : std::string(kind_name(n, symbols));
      child.text_hash = normalized_text_hash(text, child.range.first, child.range.second);
      child.utf8 = text::is_valid_utf8(text.substr(child.range.first, child.range.second - child.range.first));
    }
    out.push_back(std::move(child));
  });
  return out;
}

std::optional<ByteRange> changed_token_span(const SyntaxNode& a, std::string_view a_text, const SyntaxNode& b,
                                            std::string_view b_text) {
  return changed_span(a.tokens, a_text, b.tokens, b_text);
}

std::optional<ByteRange> changed_separator_span(const SyntaxNode& a, std::string_view a_text, const SyntaxNode& b,
                                                std::string_view b_text) {
  return changed_span(a.separators, a_text, b.separators, b_text);
}

std::optional<ByteRange> named_node_range(const SyntaxTree& tree, SyntaxNodeId id) {
  if (id >= tree.nodes.size()) return std::nullopt;
  return tree.nodes[id].range;
}

std::vector<ByteRange> collect_named_node_ranges(const TSTree* parse) {
  std::vector<ByteRange> out;
  for_each_node_preorder(parse, [&](TSNode n) {
    if (ts_node_is_named(n)) out.push_back(range_of(n));
  });
  return out;
}

}  // namespace quaverlin::semantic_diff
