#include "semantic_diff/line_pairing.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "semantic_diff/line_search.hpp"
#include "semantic_diff/moves.hpp"
#include "semantic_diff/parse.hpp"
#include "semantic_diff/step_deadline.hpp"
#include "semantic_diff/task_thread.hpp"
#include "semantic_diff/text_positions.hpp"
#include "semantic_diff/tree_queries.hpp"

namespace quaverlin::semantic_diff {
namespace {

enum class Rule { same_text, same_name, matched_leaf, same_unchanged_text };

struct Pairing {
  std::uint32_t old_line, new_line;
  Rule rule;
  friend bool operator==(const Pairing&, const Pairing&) = default;
};

struct Span {
  std::uint32_t old_first, old_last, new_first, new_last;
};

bool blank(const SideLines& s, std::uint32_t i) { return trim_text(s.lines[i]).empty(); }

// The rows a walk over sides of these many lines is given room for: one
// per line of the longer side, and a few more.
std::size_t rows_expected(std::size_t old_lines, std::size_t new_lines) { return std::max(old_lines, new_lines) + 16; }

// Below this many asked lines on both sides a second thread costs more than
// the walk it takes over.
constexpr std::size_t kAskedApartFrom = 2000;
// The pieces of both sides are walked for their lines' attributes on at
// most this many threads.
constexpr std::size_t kMostAttributeThreads = 8;

}  // namespace

class LinePairing::Pairer {
 public:
  Pairer(const SideLines& o, const SideLines& n, const std::vector<LinePair>& anchors,
         const std::vector<LinePair>& kept)
      : o_(o), n_(n), anchors_(anchors), kept_(kept), old_count_(o.lines.size()), new_count_(n.lines.size()) {
    // Each line not kept lies in a stretch between kept lines; a pairing
    // other than a kept one stays within one stretch.
    old_stretch_.assign(old_count_, -1);
    new_stretch_.assign(new_count_, -1);
    int stretch = 0;
    std::uint32_t i = 0, j = 0;
    for (auto [ki, kj] : kept_) {
      for (; i < ki && i < old_count_; ++i) old_stretch_[i] = stretch;
      for (; j < kj && j < new_count_; ++j) new_stretch_[j] = stretch;
      i = ki + 1;
      j = kj + 1;
      ++stretch;
    }
    for (; i < old_count_; ++i) old_stretch_[i] = stretch;
    for (; j < new_count_; ++j) new_stretch_[j] = stretch;
    old_names_.resize(old_count_);
    new_names_.resize(new_count_);
    // Names are asked of lines the line diff did not keep: a kept line is
    // paired as it stands and never walked.
    for (std::uint32_t i = 0; i < old_count_; ++i)
      if (old_stretch_[i] >= 0) old_names_[i] = extract_declared_name(o.lines[i]);
    for (std::uint32_t j = 0; j < new_count_; ++j)
      if (new_stretch_[j] >= 0) new_names_[j] = extract_declared_name(n.lines[j]);
    paired_old_.assign(old_count_, false);
    paired_new_.assign(new_count_, false);
    anchored_.reserve(anchors_.size());
    for (auto [i, j] : anchors_) anchored_.push_back((static_cast<std::uint64_t>(i) << 32) | j);
    std::sort(anchored_.begin(), anchored_.end());
    anchored_.erase(std::unique(anchored_.begin(), anchored_.end()), anchored_.end());
  }

  void pair_by_text_and_name() {
    same_text();
    same_name();
    same_attribute_name();
  }

  AlignedRows align(std::vector<AlignedLinePair> room) {
    matched_leaf();
    same_unchanged_text();
    auto anchors = in_order_anchors();
    build_spans();
    out_.rows = std::move(room);
    out_.rows.clear();
    out_.rows.reserve(rows_expected(old_count_, new_count_));
    walk(anchors);
    return std::move(out_);
  }

 private:
  bool anchored(std::uint32_t i, std::uint32_t j) const {
    return std::binary_search(anchored_.begin(), anchored_.end(), (static_cast<std::uint64_t>(i) << 32) | j);
  }
  bool paired_old(std::uint32_t i) const { return i < paired_old_.size() && paired_old_[i]; }
  bool paired_new(std::uint32_t j) const { return j < paired_new_.size() && paired_new_[j]; }

  void pair(std::uint32_t i, std::uint32_t j, Rule r) {
    // A declaration paired by name across kept lines moved: it is reported
    // as reordered, never made a row.
    if (old_stretch_[i] < 0 || new_stretch_[j] < 0) return;
    if (old_stretch_[i] != new_stretch_[j]) {
      if (r == Rule::same_name) out_.reordered.emplace_back(i, j);
      paired_old_[i] = true;
      paired_new_[j] = true;
      return;
    }
    paired_old_[i] = true;
    paired_new_[j] = true;
    pairings_.push_back({i, j, r});
  }
  bool names_differ(std::uint32_t i, std::uint32_t j) const {
    return old_names_[i] && new_names_[j] && *old_names_[i] != *new_names_[j];
  }
  bool unchanged_old(std::uint32_t i) const { return i < o_.unchanged.size() && o_.unchanged[i]; }
  bool unchanged_new(std::uint32_t j) const { return j < n_.unchanged.size() && n_.unchanged[j]; }

  void same_text() {
    for (auto [i, j] : kept_) {
      if (i >= old_count_ || j >= new_count_) continue;
      paired_old_[i] = true;
      paired_new_[j] = true;
      pairings_.push_back({i, j, Rule::same_text});
    }
  }

  void same_name() {
    std::map<std::string, std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> by_name;
    for (std::uint32_t i = 0; i < old_count_; ++i)
      if (!paired_old(i) && old_names_[i]) by_name[*old_names_[i]].first.push_back(i);
    for (std::uint32_t j = 0; j < new_count_; ++j)
      if (!paired_new(j) && new_names_[j]) by_name[*new_names_[j]].second.push_back(j);
    for (auto& [name, lists] : by_name) {
      if (lists.first.size() != 1 || lists.second.size() != 1) continue;
      auto i = lists.first[0], j = lists.second[0];
      if (paired_old(i) || paired_new(j)) continue;
      pair(i, j, Rule::same_name);
    }
  }

  // Each side's attribute names at the asked lines' starts: those found
  // ahead for every line, else found now into `store`. For long texts the
  // two walks run at once, the second on a copy of its parse (a parse is
  // read by one thread at a time).
  using Attributes = std::vector<std::optional<std::string>>;
  std::pair<const Attributes&, const Attributes&> attributes_at(const std::vector<std::uint32_t>& old_asked,
                                                                const std::vector<std::uint32_t>& new_asked,
                                                                std::pair<Attributes, Attributes>& store) const {
    if (o_.attributes && n_.attributes) return {*o_.attributes, *n_.attributes};
    auto old_side = [&] { store.first = attribute_names_at_line_starts(o_.parse, o_.text, o_.starts, old_asked); };
    if (n_.parse && old_asked.size() + new_asked.size() >= kAskedApartFrom) {
      const SideParseCopy copy = copy_side_parse(n_.parse);
      run_side_by_side(old_side, [&] {
        store.second = attribute_names_at_line_starts(copy.parse, n_.text, n_.starts, new_asked);
      });
    } else {
      old_side();
      store.second = attribute_names_at_line_starts(n_.parse, n_.text, n_.starts, new_asked);
    }
    return {store.first, store.second};
  }

  // Anchored lines that start inside attributes of one name, where that
  // name is found at one anchor only, are one line changed.
  void same_attribute_name() {
    // Only an anchor between lines the line diff did not keep can pair,
    // and only under a name no other such anchor has. Those anchors' lines
    // are asked first: where none could pair, the lines of every other
    // anchor (which only ever make a name found twice) need no walk.
    std::vector<std::uint32_t> old_asked, new_asked;
    std::vector<LinePair> open;
    for (auto [o, n] : anchors_) {
      if (o >= old_count_ || n >= new_count_ || blank(o_, o) || blank(n_, n)) continue;
      if (old_stretch_[o] < 0 || new_stretch_[n] < 0 || o >= o_.starts.size() || n >= n_.starts.size()) continue;
      old_asked.push_back(o);
      new_asked.push_back(n);
      open.emplace_back(o, n);
    }
    if (open.empty()) return;
    std::pair<Attributes, Attributes> open_store;
    auto [old_open, new_open] = attributes_at(old_asked, new_asked, open_store);
    std::map<std::string_view, int> found;
    for (auto [o, n] : open) {
      const auto& a = old_open[o];
      const auto& b = new_open[n];
      if (a && b && *a == *b) ++found[*a];
    }
    const bool any_could_pair = std::ranges::any_of(open, [&](LinePair anchor) {
      const auto& a = old_open[anchor.first];
      return a && new_open[anchor.second] == a && found[*a] == 1 && !paired_old(anchor.first) &&
             !paired_new(anchor.second);
    });
    if (!any_could_pair) return;
    old_asked.clear();
    new_asked.clear();
    for (auto [o, n] : anchors_) {
      if (o >= old_count_ || n >= new_count_ || blank(o_, o) || blank(n_, n)) continue;
      old_asked.push_back(o);
      new_asked.push_back(n);
    }
    std::pair<Attributes, Attributes> store;
    auto [old_attributes, new_attributes] = attributes_at(old_asked, new_asked, store);
    std::map<std::string, std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> by_name;
    for (auto [o, n] : anchors_) {
      if (o >= old_count_ || n >= new_count_ || o >= old_attributes.size() || n >= new_attributes.size()) continue;
      if (blank(o_, o) || blank(n_, n)) continue;
      const auto& a = old_attributes[o];
      const auto& b = new_attributes[n];
      if (!a || !b || *a != *b) continue;
      by_name[*a].first.push_back(o);
      by_name[*a].second.push_back(n);
    }
    for (auto& [name, lists] : by_name) {
      if (lists.first.size() != 1 || lists.second.size() != 1) continue;
      auto i = lists.first[0], j = lists.second[0];
      if (paired_old(i) || paired_new(j)) continue;
      pair(i, j, Rule::same_name);
    }
  }

  void matched_leaf() {
    for (auto [o, n] : anchors_) {
      if (o >= old_count_ || n >= new_count_) continue;
      if (paired_old(o) || paired_new(n)) continue;
      if (unchanged_old(o) && unchanged_new(n) && !names_differ(o, n)) pair(o, n, Rule::matched_leaf);
    }
  }

  void same_unchanged_text() {
    std::unordered_map<std::string_view, std::vector<std::uint32_t>> index;
    for (std::uint32_t j = 0; j < new_count_; ++j) {
      if (paired_new(j) || !unchanged_new(j)) continue;
      auto t = trim_text(n_.lines[j]);
      if (t.size() >= 3) index[t].push_back(j);
    }
    for (std::uint32_t i = 0; i < old_count_; ++i) {
      if (step_deadline_passed()) return;
      if (paired_old(i) || !unchanged_old(i)) continue;
      auto t = trim_text(o_.lines[i]);
      if (t.size() < 3) continue;
      auto it = index.find(t);
      if (it == index.end()) continue;
      if (auto j = take_nearest_line(it->second, i, old_count_, new_count_)) pair(i, *j, Rule::same_unchanged_text);
    }
  }

  std::vector<Pairing> in_order_anchors() {
    std::stable_sort(pairings_.begin(), pairings_.end(),
                     [](const Pairing& a, const Pairing& b) { return a.old_line < b.old_line; });
    pairings_.erase(std::unique(pairings_.begin(), pairings_.end()), pairings_.end());
    std::vector<std::size_t> tails, prev(pairings_.size(), SIZE_MAX);
    for (std::size_t k = 0; k < pairings_.size(); ++k) {
      auto place = std::lower_bound(tails.begin(), tails.end(), pairings_[k].new_line,
                                    [&](std::size_t t, std::uint32_t v) { return pairings_[t].new_line < v; });
      if (place != tails.begin()) prev[k] = *(place - 1);
      if (place == tails.end()) tails.push_back(k);
      else *place = k;
    }
    std::vector<bool> in_run(pairings_.size(), false);
    std::vector<Pairing> run;
    for (std::size_t k = tails.empty() ? SIZE_MAX : tails.back(); k != SIZE_MAX; k = prev[k]) {
      in_run[k] = true;
      run.push_back(pairings_[k]);
    }
    std::reverse(run.begin(), run.end());
    for (std::size_t k = 0; k < pairings_.size(); ++k)
      if (!in_run[k] && pairings_[k].rule == Rule::same_name)
        out_.reordered.emplace_back(pairings_[k].old_line, pairings_[k].new_line);
    return run;
  }

  static std::pair<std::uint32_t, std::uint32_t> span_lines(const SideLines& s, std::uint32_t line) {
    std::uint32_t start = line < s.starts.size() ? s.starts[line] : 0;
    auto r = enclosing_declaration_range(s.parse, start, s.text).value_or(ByteRange{start, start + 1});
    auto first = line_of_offset(s.starts, r.first);
    auto last = line_of_offset(s.starts, r.second > 0 ? r.second - 1 : 0);
    return {first, std::max(first, last)};
  }

  void build_spans() {
    tight_old_.assign(old_count_, -1);
    tight_new_.assign(new_count_, -1);
    for (auto [o, n] : out_.reordered) {
      auto [of, ol] = span_lines(o_, o);
      auto [nf, nl] = span_lines(n_, n);
      spans_.push_back({of, ol, nf, nl});
    }
    auto mark = [&](std::vector<int>& tight, bool old_side) {
      for (std::size_t s = 0; s < spans_.size(); ++s) {
        if (step_deadline_passed()) return;
        auto first = old_side ? spans_[s].old_first : spans_[s].new_first;
        auto last = old_side ? spans_[s].old_last : spans_[s].new_last;
        for (std::uint64_t l = first; l <= last && l < tight.size(); ++l) {
          int cur = tight[l];
          if (cur < 0) {
            tight[l] = static_cast<int>(s);
            continue;
          }
          auto width = [&](std::size_t k) {
            return old_side ? spans_[k].old_last - spans_[k].old_first : spans_[k].new_last - spans_[k].new_first;
          };
          if (width(s) < width(static_cast<std::size_t>(cur))) tight[l] = static_cast<int>(s);
        }
      }
    };
    mark(tight_old_, true);
    mark(tight_new_, false);
  }

  AlignedLine line_of(const SideLines& s, std::uint32_t idx) const {
    return AlignedLine{idx + 1, s.lines[idx], idx < s.starts.size() ? s.starts[idx] : 0};
  }
  void old_only(std::optional<const char*> kind = std::nullopt) {
    // A line without a partner stays context only where its text is still
    // found on the other side (moved code); a blank line on one side only,
    // or a line that was split or joined, was removed, as a line diff says.
    const char* k = kind ? *kind : "deleted";
    out_.rows.push_back({line_of(o_, i_), std::nullopt, k, {}, {}});
    ++i_;
  }
  void new_only(std::optional<const char*> kind = std::nullopt) {
    const char* k = kind ? *kind : "added";
    out_.rows.push_back({std::nullopt, line_of(n_, j_), k, {}, {}});
    ++j_;
  }
  void pair_row(std::optional<const char*> kind = std::nullopt) {
    const char* k = kind ? *kind : (o_.lines[i_] == n_.lines[j_] ? "context" : "modified");
    if (!kind && o_.lines[i_] == n_.lines[j_] && old_stretch_[i_] >= 0) {
      // Equal lines the line diff did not keep: one went, one came.
      old_only("deleted");
      new_only("added");
      return;
    }
    out_.rows.push_back({line_of(o_, i_), line_of(n_, j_), k, {}, {}});
    ++i_;
    ++j_;
  }

  void step(bool after_last) {
    int so = tight_old_[i_], sn = tight_new_[j_];
    bool bi = blank(o_, i_), bj = blank(n_, j_);
    if (!(so < 0 && sn < 0) && so != sn) {
      if (bi && bj) pair_row("context");
      else if (sn >= 0) bi ? new_only() : old_only();
      else bj ? old_only() : new_only();
      return;
    }
    if (bi && bj) return pair_row("context");
    if (bi) return new_only();
    if (bj) return old_only();
    // Lines where paired leaves start are one line changed.
    if (anchored(i_, j_)) return pair_row();
    bool ui = unchanged_old(i_), uj = unchanged_new(j_);
    if (ui == uj) {
      // A renamed declaration whose nodes are paired is one line changed,
      // not two different declarations.
      if (names_differ(i_, j_) && !anchored(i_, j_))
        return old_only("deleted");
      return pair_row();
    }
    if (ui && !uj) {
      if (after_last) return old_only();
      return new_only("added");
    }
    old_only("deleted");
  }

  void walk(const std::vector<Pairing>& anchors) {
    for (const auto& a : anchors) {
      while (i_ < a.old_line || j_ < a.new_line) {
        if (i_ == a.old_line) new_only();
        else if (j_ == a.new_line) old_only();
        else step(false);
      }
      pair_row();
    }
    while (i_ < old_count_ || j_ < new_count_) {
      if (j_ == new_count_) old_only();
      else if (i_ == old_count_) new_only();
      else step(true);
    }
  }

  const SideLines& o_;
  const SideLines& n_;
  const std::vector<LinePair>& anchors_;
  const std::vector<LinePair>& kept_;
  std::uint32_t old_count_, new_count_;
  std::vector<int> old_stretch_, new_stretch_;  // -1 for a kept line
  std::vector<std::optional<std::string>> old_names_, new_names_;
  std::vector<bool> paired_old_, paired_new_;
  std::vector<std::uint64_t> anchored_;  // (old << 32 | new), ascending
  std::vector<Pairing> pairings_;
  std::vector<Span> spans_;
  std::vector<int> tight_old_, tight_new_;
  std::uint32_t i_ = 0, j_ = 0;
  AlignedRows out_;
};

void find_line_attributes(SideLines& old_side, SideLines& new_side) {
  // A line's answer is the same whichever other lines are asked with it.
  // Each piece of each side is a parse of its own, read by one thread.
  struct Side {
    SideLines& lines;
    std::vector<LineCharacter> characters;
  };
  std::array<Side, 2> sides{Side{old_side, {}}, Side{new_side, {}}};
  struct Piece {
    std::size_t side;
    const TSTree* parse;
    std::vector<std::pair<std::uint32_t, std::string>> names;
  };
  std::vector<Piece> pieces;
  for (std::size_t k = 0; k < sides.size(); ++k) {
    auto& side = sides[k];
    if (side.lines.parse.empty()) continue;
    std::vector<std::uint32_t> every_line(side.lines.starts.size());
    for (std::uint32_t i = 0; i < every_line.size(); ++i) every_line[i] = i;
    side.characters = line_start_characters(side.lines.text, side.lines.starts, every_line);
    for (const TSTree* parse : side.lines.parse.pieces()) pieces.push_back({k, parse, {}});
  }
  std::atomic<std::size_t> next{0};
  run_on_threads(std::min(pieces.size(), kMostAttributeThreads), [&] {
    for (std::size_t p = next++; p < pieces.size(); p = next++)
      pieces[p].names = attribute_names_in_piece(pieces[p].parse, sides[pieces[p].side].lines.text,
                                                 sides[pieces[p].side].characters);
  });
  for (auto& side : sides) side.lines.attributes.emplace(side.lines.starts.size());
  // In the pieces' order, a later one's name over an earlier one's.
  for (auto& piece : pieces)
    for (auto& [line, name] : piece.names) (*sides[piece.side].lines.attributes)[line] = std::move(name);
}

LinePairing::LinePairing(const SideLines& old_side, const SideLines& new_side,
                         const std::vector<LinePair>& leaf_anchors, const std::vector<LinePair>& kept_lines)
    : pairer_(std::make_unique<Pairer>(old_side, new_side, leaf_anchors, kept_lines)) {}

LinePairing::~LinePairing() = default;

void LinePairing::pair_by_text_and_name() { pairer_->pair_by_text_and_name(); }

AlignedRows LinePairing::align(std::vector<AlignedLinePair> room) { return pairer_->align(std::move(room)); }

std::vector<AlignedLinePair> room_for_rows(std::size_t old_lines, std::size_t new_lines) {
  std::vector<AlignedLinePair> room;
  // Rows made and let go of again touch every page; the room stays.
  room.resize(rows_expected(old_lines, new_lines));
  room.clear();
  return room;
}

void agree_with_kept_lines(std::vector<AlignedLinePair>& rows, const std::vector<LinePair>& kept_lines) {
  // The new line each kept old line is kept with.
  std::vector<std::uint32_t> kept;
  for (auto [i, j] : kept_lines) {
    if (i >= kept.size()) kept.resize(i + 1, UINT32_MAX);
    kept[i] = j;
  }
  auto is_kept = [&](const AlignedLinePair& row) {
    const std::uint32_t i = row.old_line->line_num - 1;
    return i < kept.size() && kept[i] == row.new_line->line_num - 1;
  };
  // A paired row of equal lines the line diff did not keep becomes two.
  auto splits = [&](const AlignedLinePair& row) {
    return row.old_line && row.new_line && row.old_line->content == row.new_line->content && !is_kept(row) &&
           !trim_text(row.old_line->content).empty();
  };
  // The rows settle where they stand; only when some split are they moved
  // up, from the last one, to make room.
  const std::size_t count = rows.size();
  const auto split_rows = static_cast<std::size_t>(std::ranges::count_if(rows, splits));
  rows.resize(count + split_rows);
  for (std::size_t from = count, to = count + split_rows; from-- > 0;) {
    auto& row = rows[from];
    if (splits(row)) {
      AlignedLinePair came{std::nullopt, std::move(row.new_line), "added", {}, row.move_id};
      AlignedLinePair gone{std::move(row.old_line), std::nullopt, "deleted", {}, row.move_id};
      rows[--to] = std::move(came);
      rows[--to] = std::move(gone);
      continue;
    }
    if (row.old_line && row.new_line) {
      if (row.old_line->content == row.new_line->content) {
        // Lines the line diff keeps are unchanged, whatever changed around
        // them in the tree (a renamed class's closing brace).
        if (is_kept(row)) {
          row.kind = "context";
          row.inline_changes.clear();
          row.layout_only = false;
        }
      } else {
        if (row.kind == "context") row.kind = "modified";
        row.layout_only = differs_in_spacing_only(row.old_line->content, row.new_line->content);
        if (row.layout_only) row.inline_changes.clear();
      }
    } else if (row.kind == "context") {
      row.kind = row.old_line ? "deleted" : "added";
    }
    if (--to != from) rows[to] = std::move(row);
  }
}

}  // namespace quaverlin::semantic_diff
