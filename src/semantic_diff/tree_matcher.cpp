#include "semantic_diff/tree_matcher.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_map>
#include <tuple>
#include <unordered_set>

#include "semantic_diff/step_deadline.hpp"

namespace quaverlin::semantic_diff {

void NodeMatching::add(SyntaxNodeId old_id, SyntaxNodeId new_id) {
  if (old_to_new.size() <= old_id) old_to_new.resize(old_id + 1, kNoNode);
  if (new_to_old.size() <= new_id) new_to_old.resize(new_id + 1, kNoNode);
  old_to_new[old_id] = new_id;
  new_to_old[new_id] = old_id;
  pairs.emplace_back(old_id, new_id);
}

namespace {

// Heights and subtree sizes; ids are pre-order, so a node's descendants are
// the ids (id, id + size) and children always have larger ids than parents.
struct TreeMetrics {
  std::vector<std::uint32_t> height;
  std::vector<std::uint32_t> size;  // the node included
  explicit TreeMetrics(const SyntaxTree& t) : height(t.size(), 0), size(t.size(), 1) {
    for (std::size_t i = t.size(); i-- > 1;) {
      auto p = t.nodes[i].parent;
      height[p] = std::max(height[p], height[i] + 1);
      size[p] += size[i];
    }
  }
};

// Whether two kind texts read the same. Most are the grammar's own names,
// which the nodes of both trees share: the same text at the same place.
bool same_kind(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.data() == b.data() || a == b);
}

// How much of a declaration must still be there, by dice similarity, for it
// to pair with a declaration of another name.
constexpr double kRenamedSimilarity = 0.5;

// How alike an old container and a new one must be for the new one to be
// that container's likely partner, which a weak candidate of a container
// below it leaves alone.
constexpr double kLikelySimilarity = 0.5;

class Matcher {
 public:
  Matcher(const SyntaxTree& a, const SyntaxTree& b, const MatcherSettings& s)
      : a_(a), b_(b), ma_(a), mb_(b), settings_(s) {
    m_.old_to_new.assign(a.size(), kNoNode);
    m_.new_to_old.assign(b.size(), kNoNode);
    // Containers pair by their kind before a name: found once per node, as
    // the walk up from every paired node asks for it again and again.
    kind_b_.resize(b.size());
    for (std::size_t i = 0; i < b.size(); ++i) kind_b_[i] = kind_prefix(b.nodes[i].kind_text);
    used_a_.assign(a.size(), false);
    used_b_.assign(b.size(), false);
  }

  std::optional<NodeMatching> run() {
    if (!top_down()) return std::nullopt;
    if (!bottom_up()) return std::nullopt;
    return std::move(m_);
  }

 private:
  bool timed_out() {
    if (!settings_.deadline) return false;
    if ((++ticks_ & 1023) != 0) return false;
    return std::chrono::steady_clock::now() > *settings_.deadline;
  }

  bool isomorphic(SyntaxNodeId x, SyntaxNodeId y) const {
    if (a_[x].subtree_hash != b_[y].subtree_hash || !same_kind(a_[x].kind_text, b_[y].kind_text)) return false;
    if (ma_.size[x] != mb_.size[y]) return false;
    for (std::uint32_t k = 1; k < ma_.size[x]; ++k)
      if (!same_kind(a_[x + k].kind_text, b_[y + k].kind_text)) return false;
    return true;
  }

  void map_subtrees(SyntaxNodeId x, SyntaxNodeId y) {
    for (std::uint32_t k = 0; k < ma_.size[x]; ++k) {
      if (m_.old_matched(x + k) || m_.new_matched(y + k)) continue;
      m_.add(x + k, y + k);
    }
  }

  // Dice similarity of two containers under the current pairs.
  double dice(SyntaxNodeId x, SyntaxNodeId y) const {
    std::uint32_t dx = ma_.size[x] - 1, dy = mb_.size[y] - 1;
    if (dx == 0 && dy == 0) return 1.0;
    std::uint32_t common = 0;
    for (std::uint32_t k = x + 1; k < x + ma_.size[x]; ++k) {
      auto p = m_.new_of(k);
      if (p != kNoNode && p > y && p < y + mb_.size[y]) ++common;
    }
    return 2.0 * common / (dx + dy);
  }

  // Nodes waiting by height, taken tallest first. A node opened gives way
  // to its children, which are all lower: the tallest height waiting only
  // ever goes down, so one bucket per height and a mark on the tallest
  // stand for a max-heap.
  struct ByHeight {
    std::vector<std::vector<SyntaxNodeId>> buckets;
    std::size_t waiting = 0;
    std::uint32_t top = 0;
    explicit ByHeight(std::uint32_t tallest) : buckets(tallest + 1), top(tallest) {}
    [[nodiscard]] bool empty() const { return waiting == 0; }
    void add(std::uint32_t height, SyntaxNodeId id) {
      buckets[height].push_back(id);
      ++waiting;
    }
    // The tallest bucket, taken out.
    std::vector<SyntaxNodeId> take() {
      while (buckets[top].empty()) --top;
      auto nodes = std::move(buckets[top]);
      buckets[top].clear();
      waiting -= nodes.size();
      return nodes;
    }
    [[nodiscard]] std::uint32_t tallest() {
      while (buckets[top].empty()) --top;
      return top;
    }
  };

  bool top_down() {
    ByHeight la(ma_.height[0]), lb(mb_.height[0]);
    la.add(ma_.height[0], 0);
    lb.add(mb_.height[0], 0);
    auto open = [](ByHeight& l, const SyntaxTree& t, const TreeMetrics& m, SyntaxNodeId id) {
      for (auto c : t[id].children) l.add(m.height[c], c);
    };
    // Kept from one height to the next: only its buckets' room is reused.
    std::unordered_map<std::uint64_t, std::pair<std::vector<SyntaxNodeId>, std::vector<SyntaxNodeId>>> groups;
    std::vector<std::uint64_t> group_order;
    std::vector<std::pair<SyntaxNodeId, SyntaxNodeId>> ambiguous;
    while (!la.empty() && !lb.empty()) {
      if (timed_out()) return false;
      std::uint32_t ha = la.tallest(), hb = lb.tallest();
      if (std::min(ha, hb) < settings_.min_height) break;
      if (ha != hb) {
        if (ha > hb) {
          for (auto id : la.take()) open(la, a_, ma_, id);
        } else {
          for (auto id : lb.take()) open(lb, b_, mb_, id);
        }
        continue;
      }
      auto h1 = la.take();
      auto h2 = lb.take();
      // Group both sides by (hash, kind) and pair inside each group. The
      // groups are taken in the order their old nodes were opened, never in
      // the map's: the pairs are listed in the order they are made, and that
      // order must not hang on the hash values.
      groups.clear();
      group_order.clear();
      for (auto x : h1) {
        auto& xs = groups[a_[x].subtree_hash].first;
        if (xs.empty()) group_order.push_back(a_[x].subtree_hash);
        xs.push_back(x);
      }
      for (auto y : h2)
        if (auto g = groups.find(b_[y].subtree_hash); g != groups.end()) g->second.second.push_back(y);
      for (auto hash : group_order) {
        auto& [xs, ys] = groups[hash];
        if (xs.empty() || ys.empty()) continue;
        if (xs.size() == 1 && ys.size() == 1) {
          if (isomorphic(xs[0], ys[0])) {
            map_subtrees(xs[0], ys[0]);
            used_a_[xs[0]] = true;
            used_b_[ys[0]] = true;
          }
          continue;
        }
        // Several candidates: decided below by their parents' similarity;
        // very large groups pair in source order to stay linear.
        bool large = xs.size() * ys.size() > 1024;
        std::size_t paired = 0;
        for (std::size_t i = 0; i < xs.size(); ++i) {
          for (std::size_t j = large ? paired : 0; j < ys.size(); ++j) {
            if (!isomorphic(xs[i], ys[j])) continue;
            used_a_[xs[i]] = true;
            used_b_[ys[j]] = true;
            ambiguous.emplace_back(xs[i], ys[j]);
            if (large) {
              paired = j + 1;
              break;
            }
          }
        }
      }
      // The flags are cleared as they are read: the next height starts
      // with none set.
      for (auto x : h1) {
        if (!used_a_[x]) open(la, a_, ma_, x);
        used_a_[x] = false;
      }
      for (auto y : h2) {
        if (!used_b_[y]) open(lb, b_, mb_, y);
        used_b_[y] = false;
      }
    }
    // Ambiguous pairs: those whose parents are most alike first and, among
    // parents as alike (often not at all: all they hold is ambiguous too),
    // the copies that stand nearest where the old one would be in the new
    // text, by the shift of the last node before it paired on its own. A
    // line edited in one place keeps its twin there, not the first copy
    // reached elsewhere; code added or removed above moves both alike.
    if (ambiguous.empty()) return true;
    std::vector<std::int64_t> shift(a_.size(), 0);
    for (std::size_t i = 0, last = 0; i < a_.size(); ++i) {
      if (const auto p = m_.new_of(static_cast<SyntaxNodeId>(i)); p != kNoNode) {
        last = i;
        shift[i] = std::int64_t{b_[p].range.first} - std::int64_t{a_[static_cast<SyntaxNodeId>(i)].range.first};
      } else {
        shift[i] = shift[last];
      }
    }
    struct Rank {
      double similarity;
      std::uint64_t distance;
      std::size_t index;
    };
    std::vector<Rank> order;
    order.reserve(ambiguous.size());
    for (std::size_t i = 0; i < ambiguous.size(); ++i) {
      if (timed_out()) return false;
      auto [x, y] = ambiguous[i];
      double d = (a_.has_parent(x) && b_.has_parent(y)) ? dice(a_[x].parent, b_[y].parent) : 0.0;
      const std::int64_t off = std::int64_t{b_[y].range.first} - std::int64_t{a_[x].range.first} - shift[x];
      order.push_back({d, static_cast<std::uint64_t>(off < 0 ? -off : off), i});
    }
    std::stable_sort(order.begin(), order.end(), [](const Rank& l, const Rank& r) {
      return l.similarity != r.similarity ? l.similarity > r.similarity : l.distance < r.distance;
    });
    for (const auto& rank : order) {
      auto [x, y] = ambiguous[rank.index];
      if (m_.old_matched(x) || m_.new_matched(y)) continue;
      map_subtrees(x, y);
    }
    return true;
  }

  // Containers pair from the leaves up, in post-order over the old tree,
  // each with its most alike candidate at the caller's threshold. One
  // sweep, so that a container is judged on every pair below it: holding
  // back the ones with weak candidates would leave their ancestors judged
  // on part of their descendants, and a neighbour that clears a bar on
  // that part would take an ancestor's true partner for good.
  bool bottom_up() {
    count_.assign(b_.size(), 0);
    stamp_.assign(b_.size(), 0);
    round_ = 0;
    // Reverse pre-order also visits every child before its parent.
    for (std::size_t i = a_.size(); i-- > 0;) {
      auto x = static_cast<SyntaxNodeId>(i);
      if (timed_out()) return false;
      if (m_.old_matched(x) || a_.is_leaf(x)) continue;
      auto best = best_candidate(x);
      if (best.id != kNoNode && best.similarity < kLikelySimilarity) {
        // A weak candidate that an old ancestor of x, still to come, holds
        // far more of is that ancestor's: x chooses among the others.
        const auto skip = taken_by_ancestor(x, best);
        if (skip != kNoNode) best = best_candidate(x, skip);
      }
      if (best.id == kNoNode || best.similarity < settings_.similarity_threshold) continue;
      m_.add(x, best.id);
      if (!recover(x, best.id)) return false;
    }
    if (!m_.old_matched(0) && !m_.new_matched(0) && a_[0].kind_text == b_[0].kind_text) {
      m_.add(0, 0);
      if (!recover(0, 0)) return false;
    }
    return true;
  }

  struct Candidate {
    SyntaxNodeId id = kNoNode;
    double similarity = -1.0;
  };

  // Whether an old ancestor of x of its kind has `weak` as its own most
  // alike candidate, more alike than to x: then that candidate is returned,
  // to be left to it. Each ancestor's candidate is found once, on the pairs
  // made when it is first asked for; pairs only add to it, so one found at
  // least that alike stays so.
  SyntaxNodeId taken_by_ancestor(SyntaxNodeId x, const Candidate& weak) {
    if (likely_.empty()) likely_.assign(a_.size(), Candidate{kNoNode, -2.0});
    const auto kind = kind_prefix(a_[x].kind_text);
    for (auto up = a_[x].parent; up != kNoNode; up = a_[up].parent) {
      if (kind_prefix(a_[up].kind_text) != kind) continue;
      auto& likely = likely_[up];
      if (likely.similarity < -1.5) {
        likely = best_candidate(up);
        if (likely.similarity < kLikelySimilarity) likely.id = kNoNode;
      }
      if (likely.id == weak.id && likely.similarity > weak.similarity) return weak.id;
    }
    return kNoNode;
  }

  // The unmatched new container of x's kind most alike to x, among the
  // ancestors of its paired descendants' partners, but for `skip`; the
  // first reached wins a tie.
  Candidate best_candidate(SyntaxNodeId x, SyntaxNodeId skip = kNoNode) {
    ++round_;
    // A new node's count is how many of x's descendants have their
    // partner below it. Each partner's parent is counted once here, and
    // the new nodes above are reached once each, in the order the walks
    // up from the partners first reach them (the reached ones always
    // hold all their ancestors, so a walk ends at the first one).
    reached_.clear();
    walks_.clear();
    for (std::uint32_t k = x + 1; k < x + ma_.size[x]; ++k) {
      auto p = m_.new_of(k);
      if (p == kNoNode) continue;
      const SyntaxNodeId up = b_[p].parent;
      if (up == kNoNode) continue;
      if (stamp_[up] != round_) walks_.push_back(reached_.size());
      for (auto c = up; c != kNoNode && stamp_[c] != round_; c = b_[c].parent) {
        stamp_[c] = round_;
        count_[c] = 0;
        reached_.push_back(c);
      }
      ++count_[up];
    }
    // Then each count takes in those of the nodes below, each node after
    // all of its reached descendants: a walk goes up from below, and one
    // reaches a descendant of an earlier walk's node only later (the
    // earlier walk went on to the root or to a node reached before it).
    // So the walks are taken last first, each in its own order.
    for (std::size_t w = walks_.size(), end = reached_.size(); w-- > 0; end = walks_[w]) {
      for (std::size_t r = walks_[w]; r < end; ++r) {
        const auto c = reached_[r];
        if (b_[c].parent != kNoNode) count_[b_[c].parent] += count_[c];
      }
    }
    // A container pairs with one of its kind whatever its name: a
    // function renamed (and moved) keeps its body, and is one.
    const auto kind = kind_prefix(a_[x].kind_text);
    Candidate best;
    for (auto c : reached_) {
      if (c == skip || m_.new_matched(c) || !same_kind(kind_b_[c], kind)) continue;
      std::uint32_t dx = ma_.size[x] - 1, dy = mb_.size[c] - 1;
      double sim = (dx + dy == 0) ? 1.0 : 2.0 * count_[c] / (dx + dy);
      // A declaration under another name (its kind text carries the name)
      // is the same declaration renamed when most of what it holds is
      // still there.
      const bool renamed = !same_kind(b_[c].kind_text, a_[x].kind_text);
      if (renamed && sim < kRenamedSimilarity) continue;
      if (sim > best.similarity) best = {c, sim};
    }
    return best;
  }

  // Below a newly paired container: pair unmatched children that are
  // isomorphic, or whose kind is unique among the unmatched children on both
  // sides, and continue into the latter.
  bool recover(SyntaxNodeId x0, SyntaxNodeId y0) {
    std::vector<std::pair<SyntaxNodeId, SyntaxNodeId>> work{{x0, y0}};
    while (!work.empty()) {
      if (timed_out()) return false;
      auto [x, y] = work.back();
      work.pop_back();
      std::vector<SyntaxNodeId> xs, ys;
      for (auto c : a_[x].children)
        if (!m_.old_matched(c)) xs.push_back(c);
      for (auto c : b_[y].children)
        if (!m_.new_matched(c)) ys.push_back(c);
      if (xs.empty() || ys.empty()) continue;
      // Each old child takes the first unmatched isomorphic new child; only
      // children with the same subtree hash can be isomorphic, so they are
      // looked up by it, in order, skipping the ones already taken.
      std::unordered_map<std::uint64_t, std::pair<std::size_t, std::vector<SyntaxNodeId>>> by_hash;
      for (auto cy : ys) by_hash[b_[cy].subtree_hash].second.push_back(cy);
      for (auto cx : xs) {
        if (m_.old_matched(cx)) continue;
        auto bucket = by_hash.find(a_[cx].subtree_hash);
        if (bucket == by_hash.end()) continue;
        auto& [front, list] = bucket->second;
        while (front < list.size() && m_.new_matched(list[front])) ++front;
        for (std::size_t k = front; k < list.size(); ++k) {
          if (timed_out()) return false;
          if (m_.new_matched(list[k]) || !isomorphic(cx, list[k])) continue;
          map_subtrees(cx, list[k]);
          break;
        }
      }
      // (old count, new count, the new child) per kind among the unmatched.
      std::unordered_map<std::string_view, std::tuple<int, int, SyntaxNodeId>> kinds;
      for (auto cx : xs)
        if (!m_.old_matched(cx)) ++std::get<0>(kinds[a_[cx].kind_text]);
      for (auto cy : ys) {
        if (m_.new_matched(cy)) continue;
        auto& entry = kinds[b_[cy].kind_text];
        if (++std::get<1>(entry) == 1) std::get<2>(entry) = cy;
      }
      for (auto cx : xs) {
        if (m_.old_matched(cx)) continue;
        auto it = kinds.find(a_[cx].kind_text);
        auto [olds, news, cy] = it->second;
        if (olds != 1 || news != 1 || m_.new_matched(cy)) continue;
        m_.add(cx, cy);
        work.emplace_back(cx, cy);
      }
    }
    return true;
  }

  const SyntaxTree& a_;
  const SyntaxTree& b_;
  TreeMetrics ma_, mb_;
  std::vector<std::string_view> kind_b_;  // per new node, its kind before a name
  // Per node, whether the top-down walk paired it at the height it is at.
  std::vector<bool> used_a_, used_b_;
  const MatcherSettings& settings_;
  NodeMatching m_;
  // The bottom-up pass's working room, kept from one container to the next.
  std::vector<std::uint32_t> count_, stamp_;
  std::uint32_t round_ = 0;
  std::vector<SyntaxNodeId> reached_;
  std::vector<std::size_t> walks_;  // where each walk up starts in `reached_`
  // Per old container, its most alike candidate once asked for (`kNoNode`
  // when under kLikelySimilarity; a similarity of -2 while not yet asked).
  std::vector<Candidate> likely_;
  std::uint64_t ticks_ = 0;
};

using LeafKey = std::pair<std::string_view, std::string_view>;
struct LeafKeyHash {
  std::size_t operator()(const LeafKey& k) const noexcept {
    return std::hash<std::string_view>()(k.first) * 31 + std::hash<std::string_view>()(k.second);
  }
};

std::unordered_set<LeafKey, LeafKeyHash> unmatched_leaf_keys(const SyntaxTree& t,
                                                             const std::vector<SyntaxNodeId>& partner_of) {
  std::unordered_set<LeafKey, LeafKeyHash> keys;
  for (SyntaxNodeId id = 0; id < t.size(); ++id) {
    bool matched = id < partner_of.size() && partner_of[id] != kNoNode;
    if (t.is_leaf(id) && !matched && t[id].leaf_text) keys.emplace(t[id].kind_text, *t[id].leaf_text);
  }
  return keys;
}

std::string_view leaf_or_empty(const SyntaxNode& n) { return n.leaf_text ? std::string_view(*n.leaf_text) : ""; }

}  // namespace

std::optional<NodeMatching> match_trees(const SyntaxTree& old_tree, const SyntaxTree& new_tree,
                                        const MatcherSettings& settings) {
  return Matcher(old_tree, new_tree, settings).run();
}

NodeMatching correct_matching(const SyntaxTree& a, const SyntaxTree& b, NodeMatching m) {
  // A pass only unpairs: the unmatched leaves after it are those before it
  // and the ones it unpaired, so their keys are found once and then grow.
  auto new_keys = unmatched_leaf_keys(b, m.new_to_old);
  auto old_keys = unmatched_leaf_keys(a, m.old_to_new);
  // Partner lists as long as the trees, as the matcher makes them: readers
  // index them by any node id.
  if (m.old_to_new.size() < a.size()) m.old_to_new.resize(a.size(), kNoNode);
  if (m.new_to_old.size() < b.size()) m.new_to_old.resize(b.size(), kNoNode);
  std::vector<bool> remove;
  while (true) {
    if (step_deadline_passed_now()) return m;  // the caller sees the deadline and discards this
    remove.assign(m.pairs.size(), false);
    bool any = false;
    for (std::size_t i = 0; i < m.pairs.size(); ++i) {
      auto [o, n] = m.pairs[i];
      bool o_leaf = a.is_leaf(o), n_leaf = b.is_leaf(n);
      bool r = false;
      if (!o_leaf && !n_leaf) {
        r = a[o].subtree_hash != b[n].subtree_hash && a.has_parent(o) && b.has_parent(n) &&
            !m.old_matched(a[o].parent) && !m.new_matched(b[n].parent);
      } else if (o_leaf != n_leaf) {
        r = false;
      } else if (a[o].leaf_text == b[n].leaf_text) {
        r = false;
      } else {
        bool check_twins = false;
        if (a.has_parent(o) && b.has_parent(n)) {
          if (kind_prefix(a[a[o].parent].kind_text) == kind_prefix(b[b[n].parent].kind_text)) {
            if (!m.old_matched(a[o].parent) && !m.new_matched(b[n].parent)) r = true;
            else check_twins = true;
          } else {
            r = true;
          }
        } else if (a.has_parent(o) != b.has_parent(n)) {
          r = true;
        } else {
          check_twins = true;
        }
        if (check_twins) {
          r = new_keys.contains({a[o].kind_text, leaf_or_empty(a[o])}) ||
              old_keys.contains({b[n].kind_text, leaf_or_empty(b[n])});
        }
      }
      remove[i] = r;
      any = any || r;
    }
    if (!any) return m;
    // Each node is in one pair at most, so the pairs left keep their order
    // and their partners as they are.
    std::size_t left = 0;
    for (std::size_t i = 0; i < m.pairs.size(); ++i) {
      const auto [o, n] = m.pairs[i];
      if (!remove[i]) {
        m.pairs[left++] = m.pairs[i];
        continue;
      }
      m.old_to_new[o] = kNoNode;
      m.new_to_old[n] = kNoNode;
      if (a.is_leaf(o) && a[o].leaf_text) old_keys.emplace(a[o].kind_text, *a[o].leaf_text);
      if (b.is_leaf(n) && b[n].leaf_text) new_keys.emplace(b[n].kind_text, *b[n].leaf_text);
    }
    m.pairs.resize(left);
  }
}

void recover_leaves_under_matched_parents(const SyntaxTree& a, const SyntaxTree& b, NodeMatching& m) {
  std::vector<std::pair<SyntaxNodeId, SyntaxNodeId>> parents;
  for (auto [o, n] : m.pairs)
    if (!a.is_leaf(o) && !b.is_leaf(n)) parents.emplace_back(o, n);
  for (auto [op, np] : parents) {
    if (step_deadline_passed()) return;
    std::unordered_map<LeafKey, std::vector<SyntaxNodeId>, LeafKeyHash> groups;
    for (auto c : a[op].children)
      if (a.is_leaf(c) && !m.old_matched(c) && a[c].leaf_text) groups[{a[c].kind_text, *a[c].leaf_text}].push_back(c);
    if (groups.empty()) continue;
    for (auto c : b[np].children) {
      if (!b.is_leaf(c) || m.new_matched(c) || !b[c].leaf_text) continue;
      auto it = groups.find({b[c].kind_text, *b[c].leaf_text});
      if (it == groups.end() || it->second.empty()) continue;
      auto old_child = it->second.back();
      it->second.pop_back();
      m.add(old_child, c);
    }
  }
}

}  // namespace quaverlin::semantic_diff
