/*
 * Turns the move steps of an edit script and the line diff's reordered pairs into MoveInfo
 * records, and stamps the display rows they cover with the record's id. Blocks gathered from the
 * script can first be traded for siblings where the line diff keeps them in place, then
 * attach_moves matches them to rows by byte offset. A block's position in the list becomes its
 * move id, so the same list, in the same order, must reach drop_operations_of_unshown_blocks
 * afterwards. The two drop functions work on the moves attach_moves returned. Byte ranges here are
 * half-open.
 */
#include "semantic_diff/moves.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "semantic_diff/step_deadline.hpp"
#include "semantic_diff/text_positions.hpp"
#include "semantic_diff/token_diff.hpp"
#include "semantic_diff/tree_queries.hpp"
#include "text/unicode_chars.hpp"

namespace quaverlin::semantic_diff {
namespace {

// The comparison is exact and case-sensitive, so a grammar's body kind that is not listed here,
// say "switch_body", can still become a moved block.
bool never_moves(std::string_view kind) {
  static constexpr std::string_view kKinds[] = {
      "block",        "ERROR",          "module",         "program",         "document",         "enum_body",
      "impl_body",    "class_body",     "trait_body",     "struct_body",     "module_body",      "source_file",
      "function_body", "interface_body", "namespace_body", "statement_block", "declaration_list", "translation_unit",
      "compilation_unit", "compound_statement", "field_declaration_list"};
  for (auto k : kKinds)
    if (kind == k) return true;
  return false;
}

// Changes `s` only on a match. A text shorter than the prefix compares unequal, because substr
// clips at the end, so no length check is needed.
bool strip_prefix_ws(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s = trim_leading(s.substr(prefix.size()));
  return true;
}

// Touching ends do not count: a line at bytes 10 to 20 does not overlap a range that starts at 20.
// An empty line counts only strictly inside the range: at byte 10 it overlaps 5 to 20 but not 10
// to 20.
bool overlaps(const AlignedLine& line, ByteRange r) {
  return line.byte_offset < r.second && r.first < line.byte_offset + line.content.size();
}

// Smallest and largest line number seen per side. Until a side has a line its low stays UINT32_MAX
// and its high 0, so readers must check any_old or any_new before using them.
struct LineSpanTracker {
  std::uint32_t old_lo = UINT32_MAX, old_hi = 0, new_lo = UINT32_MAX, new_hi = 0;
  bool any_old = false, any_new = false;
  void add(const AlignedLinePair& p) {
    if (p.old_line) {
      any_old = true;
      old_lo = std::min(old_lo, p.old_line->line_num);
      old_hi = std::max(old_hi, p.old_line->line_num);
    }
    if (p.new_line) {
      any_new = true;
      new_lo = std::min(new_lo, p.new_line->line_num);
      new_hi = std::max(new_hi, p.new_line->line_num);
    }
  }
};

// Takes a zero-based line index; one past the last line falls back to byte 0. Where no declaration
// encloses the line's start, the scope is that single byte, so it still overlaps the line when the
// line has content.
ByteRange scope_at(const SideParse& parse, std::string_view text, const std::vector<std::uint32_t>& starts,
                   std::uint32_t line) {
  std::uint32_t start = line < starts.size() ? starts[line] : 0;
  return enclosing_declaration_range(parse, start, text).value_or(ByteRange{start, start + 1});
}

// The rows in display order, by the byte offsets of their old and of their
// new lines: the rows whose line on one side overlaps a byte range are found
// by binary search instead of a pass over every row.
class RowIndex {
 public:
  // Keeps a reference and row numbers, so the rows must outlive the index and must not be added,
  // removed or reordered, nor have their lines replaced, while it is in use. attach_moves changes
  // only move ids and inline changes.
  explicit RowIndex(const std::vector<AlignedLinePair>& rows) : rows_(rows) {
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (rows[r].old_line) old_.push_back(r);
      if (rows[r].new_line) new_.push_back(r);
    }
    auto by_offset = [](auto side) {
      return [side](std::size_t a, std::size_t b) { return (*side(a)).byte_offset < (*side(b)).byte_offset; };
    };
    std::stable_sort(old_.begin(), old_.end(), by_offset([&](std::size_t r) { return &*rows_[r].old_line; }));
    std::stable_sort(new_.begin(), new_.end(), by_offset([&](std::size_t r) { return &*rows_[r].new_line; }));
  }

  // Candidate rows (ascending, without repeats) whose old line may overlap
  // `old_range` or whose new line may overlap `new_range`.
  void rows_touching(ByteRange old_range, ByteRange new_range, std::vector<std::size_t>& out) const {
    // `out` is a buffer the caller reuses from block to block, so it is emptied first.
    out.clear();
    collect(old_, old_range, [&](std::size_t r) -> const AlignedLine& { return *rows_[r].old_line; }, out);
    collect(new_, new_range, [&](std::size_t r) -> const AlignedLine& { return *rows_[r].new_line; }, out);
    // A row with both an old and a new line can be found through either side, hence the sort and
    // the removal of repeats. The ascending order matters to mark_edits_in_move, which pairs lines
    // by their order.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }

 private:
  template <class Line>
  static void collect(const std::vector<std::size_t>& side, ByteRange range, Line line, std::vector<std::size_t>& out) {
    // Lines do not overlap one another, so their ends ascend with their starts.
    auto it = std::partition_point(side.begin(), side.end(), [&](std::size_t r) {
      const auto& l = line(r);
      // Skips lines that end at or before the range's start. With lines at 0-9, 10-19 and 20-29
      // and a range of 15 to 25, the search lands on the second line and the loop below stops
      // after the third.
      return l.byte_offset + l.content.size() <= range.first;
    });
    for (; it != side.end() && line(*it).byte_offset < range.second; ++it) out.push_back(*it);
  }

  const std::vector<AlignedLinePair>& rows_;
  std::vector<std::size_t> old_, new_;
};

// Two moves can cover the same pair of lines, and the same change would then be added twice.
void add_unique(std::vector<InlineChange>& target, const InlineChange& c) {
  if (std::find(target.begin(), target.end(), c) == target.end()) target.push_back(c);
}

// The lines a move left and the lines it joined, in order (blank lines
// aside): where the k-th of each differ, the changed tokens are marked.
void mark_edits_in_move(std::vector<AlignedLinePair>& rows, const std::vector<std::size_t>& marked) {
  // Lines are paired by rank and not by content: old lines in rows 3, 4 and 5 against new lines in
  // rows 9 and 10 give the pairs 3 with 9 and 4 with 10, and row 5 gets no marks. A row holding
  // both sides enters both lists.
  std::vector<std::size_t> olds, news;
  for (auto r : marked) {
    if (rows[r].old_line && !trim_text(rows[r].old_line->content).empty()) olds.push_back(r);
    if (rows[r].new_line && !trim_text(rows[r].new_line->content).empty()) news.push_back(r);
  }
  for (std::size_t k = 0; k < std::min(olds.size(), news.size()); ++k) {
    auto& p = rows[olds[k]];
    auto& q = rows[news[k]];
    if (p.old_line->content == q.new_line->content) continue;
    // Old-side changes go to the row the line left and the others to the row it joined. The two
    // may be the same row.
    auto changes = inline_token_changes(p.old_line->content, q.new_line->content);
    for (const auto& c : changes)
      if (c.side == "old") add_unique(p.inline_changes, c);
    for (const auto& c : changes)
      if (c.side != "old") add_unique(q.inline_changes, c);
  }
}

}  // namespace

std::optional<std::string> extract_declared_name(std::string_view line) {
  auto s = trim_leading(line);
  strip_prefix_ws(s, "export default ");
  strip_prefix_ws(s, "export ");
  if (strip_prefix_ws(s, "async ")) strip_prefix_ws(s, "async ");
  bool keyword = false;
  for (auto k : {"function ", "class ", "const ", "let ", "var "}) {
    if (strip_prefix_ws(s, k)) {
      keyword = true;
      break;
    }
  }
  // Without a declaring keyword there is no name, so a plain call or assignment gives nothing even
  // when it starts with an identifier.
  if (!keyword) return std::nullopt;
  std::size_t pos = 0, end = 0;
  bool first = true;
  while (pos < s.size()) {
    std::size_t next = pos;
    auto c = text::next_utf8_char(s, next);
    if (c.code_point < 0) break;
    // The first character must be alphabetic, "_" or "$"; later ones may also be numbers. "const
    // x1 = 2" gives "x1", while "const {a} = b" stops at the brace with `end` still 0 and gives no
    // name.
    bool ok = c.code_point == '_' || c.code_point == '$' ||
              (first ? u_hasBinaryProperty(c.code_point, UCHAR_ALPHABETIC) != 0
                     : text::is_letter_or_number(c.code_point));
    if (!ok) break;
    pos = next;
    end = pos;
    first = false;
  }
  if (end == 0) return std::nullopt;
  return std::string(s.substr(0, end));
}

std::vector<MovedBlock> collect_moved_blocks(const std::vector<EditStep>& script, const NodeMatching& m,
                                             const SyntaxTree& a, const SyntaxTree& b, std::string_view old_text) {
  std::vector<MovedBlock> blocks;
  // Keyed by the old parent alone, which is enough because the entry is used only where the new
  // parent is that parent's partner. It saves comparing the child lists again for each moved
  // child.
  std::unordered_map<SyntaxNodeId, bool> order_changed;
  for (const auto& step : script) {
    if (step.kind != EditStep::Kind::move) continue;
    const auto& old_node = a[step.old_node];
    if (never_moves(old_node.kind_text)) continue;
    if (a.has_parent(step.old_node) && m.new_of(old_node.parent) == step.new_parent) {
      auto parent = old_node.parent;
      auto it = order_changed.find(parent);
      if (it == order_changed.end()) {
        // Both lists hold new node ids of matched children, so they compare directly. Old children
        // a, b, c against new b, a, c differ and the move counts; against a, x, b, c with x
        // unmatched they are equal, and the step is passed over. A matched child that left for or
        // came from another parent also makes them differ.
        std::vector<SyntaxNodeId> olds, news;
        for (auto c : a[parent].children)
          if (m.old_matched(c)) olds.push_back(m.new_of(c));
        for (auto c : b[step.new_parent].children)
          if (m.new_matched(c)) news.push_back(c);
        it = order_changed.emplace(parent, olds != news).first;
      }
      // Insertions and deletions around a node can shift its position while the matched siblings
      // keep their order; that is no move to show.
      if (!it->second) continue;
    } else if (!m.new_matched(step.new_parent)) {
      // A node that went into a parent with no partner in the old tree is not reported as a moved
      // block.
      continue;
    }
    auto ro = named_node_range(a, step.old_node);
    auto rn = named_node_range(b, step.new_node);
    if (!ro || !rn) continue;
    auto body = old_text.substr(ro->first, ro->second - ro->first);
    auto nl = body.find('\n');
    // Only blocks of more than one line go on: a text with no newline is dropped, and so is one
    // whose first newline is its last byte.
    if (nl == std::string_view::npos || nl + 1 == body.size()) continue;
    blocks.push_back({*ro, *rn, step.old_node});
  }
  // A block inside another block's (different) old range is left out. By
  // start, then by end descending, every container of a block comes before it.
  std::vector<std::size_t> order(blocks.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  // Indices are sorted in place of the blocks, so the result keeps the order of the script. Blocks
  // with equal ranges may land in either order, which does no harm since they are judged as one
  // group.
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    const auto &rx = blocks[x].old_range, &ry = blocks[y].old_range;
    return rx.first != ry.first ? rx.first < ry.first : rx.second > ry.second;
  });
  std::vector<bool> nested(blocks.size(), false);
  bool any_before = false;
  std::uint32_t furthest_end = 0;  // over the ranges before the current group of equal ranges
  for (std::size_t k = 0; k < order.size();) {
    const auto range = blocks[order[k]].old_range;
    std::size_t group_end = k;
    while (group_end < order.size() && blocks[order[group_end]].old_range == range) ++group_end;
    // Every earlier range starts at or before this one, so reaching its end means containing it.
    // With 0-100, 10-40 and 50-120, the second is nested because 100 reaches 40, and the third is
    // kept because 100 falls short of 120. Equal ranges share the verdict and do not nest in each
    // other.
    const bool inside = any_before && furthest_end >= range.second;
    for (; k < group_end; ++k) nested[order[k]] = inside;
    furthest_end = any_before ? std::max(furthest_end, range.second) : range.second;
    any_before = true;
  }
  std::vector<MovedBlock> kept;
  for (std::size_t k = 0; k < blocks.size(); ++k)
    if (!nested[k]) kept.push_back(blocks[k]);
  return kept;
}

std::vector<MovedBlock> move_blocks_the_line_diff_moves(const std::vector<MovedBlock>& blocks, const NodeMatching& m,
                                                        const SyntaxTree& a, const SyntaxTree& b,
                                                        std::string_view old_text, std::string_view new_text,
                                                        const std::vector<LinePair>& kept_lines,
                                                        std::vector<EditStep>& script) {
  // Per side, over the lines that hold more than white space: how many come
  // before each line, and how many of those the line diff keeps.
  struct Side {
    // `filled` and `kept` are running totals with one entry more than there are lines, so lines f
    // to l hold filled[l + 1] - filled[f]. If the first and third of three lines have text,
    // `filled` reads 0, 1, 1, 2.
    std::vector<std::uint32_t> starts, filled, kept;
  };
  auto side_of = [](std::string_view text, auto kept_line) {
    Side s;
    s.starts = line_start_offsets(text);
    s.filled.assign(s.starts.size() + 1, 0);
    s.kept.assign(s.starts.size() + 1, 0);
    for (std::size_t l = 0; l < s.starts.size(); ++l) {
      const auto end = l + 1 < s.starts.size() ? s.starts[l + 1] : static_cast<std::uint32_t>(text.size());
      const bool filled = !trim_text(text.substr(s.starts[l], end - s.starts[l])).empty();
      s.filled[l + 1] = s.filled[l] + (filled ? 1 : 0);
      // A blank line the diff keeps is not counted as kept, so `kept` never exceeds `filled` and
      // the subtraction in `mostly` cannot wrap.
      s.kept[l + 1] = s.kept[l] + (filled && kept_line(l) ? 1 : 0);
    }
    return s;
  };
  std::vector<bool> old_kept_line, new_kept_line;
  for (auto [i, j] : kept_lines) {
    if (i >= old_kept_line.size()) old_kept_line.resize(i + 1, false);
    if (j >= new_kept_line.size()) new_kept_line.resize(j + 1, false);
    old_kept_line[i] = true;
    new_kept_line[j] = true;
  }
  const Side old_side = side_of(old_text, [&](std::size_t l) { return l < old_kept_line.size() && old_kept_line[l]; });
  const Side new_side = side_of(new_text, [&](std::size_t l) { return l < new_kept_line.size() && new_kept_line[l]; });
  // Whether most lines of the range that hold more than white space are
  // kept (want true) or most are not (want false).
  auto mostly = [](const Side& s, ByteRange r, bool want) {
    const std::size_t first = line_of_offset(s.starts, r.first);
    // The range's end is exclusive. Without the step back, a range ending right at a line start
    // would count the following line too.
    std::size_t last = line_of_offset(s.starts, r.second > 0 ? r.second - 1 : 0);
    if (s.starts.empty() || first >= s.starts.size()) return false;
    last = std::min(last, s.starts.size() - 1);
    if (last < first) return false;
    const std::size_t lines = s.filled[last + 1] - s.filled[first];
    const std::size_t kept = s.kept[last + 1] - s.kept[first];
    const std::size_t wanted = want ? kept : lines - kept;
    // A strict majority: of 4 lines with 2 kept, neither question is answered yes, so such a block
    // is neither held in place nor shown moving. A range of blank lines answers no as well.
    return lines > 0 && 2 * wanted > lines;
  };
  std::vector<MovedBlock> out;
  std::unordered_set<std::uint64_t> taken;  // old ranges in `out`
  auto add = [&](const MovedBlock& blk) {
    // Start and end are packed into one 64-bit key, the start in the high half. Only the old range
    // decides, so a sibling reached from several blocks that stay in place enters `out` once.
    if (!taken.insert((static_cast<std::uint64_t>(blk.old_range.first) << 32) | blk.old_range.second).second)
      return false;
    out.push_back(blk);
    return true;
  };
  // Per old node kept in place: the move steps of the siblings shown moving
  // in its stead.
  std::unordered_map<SyntaxNodeId, std::vector<EditStep>> instead;
  std::vector<bool> has_step(a.size(), false);
  std::vector<std::int8_t> shown_moving(a.size(), 0);  // 0 not asked yet, 1 yes, -1 no
  for (const auto& step : script)
    if (step.kind == EditStep::Kind::move && step.old_node < a.size()) has_step[step.old_node] = true;
  for (const auto& blk : blocks) {
    const bool kept_in_place = blk.old_node != kNoNode && a.has_parent(blk.old_node) &&
                               mostly(old_side, blk.old_range, true) && mostly(new_side, blk.new_range, true);
    if (!kept_in_place) {
      add(blk);
      continue;
    }
    // The entry is made even if no sibling qualifies below. The block then has no replacement, and
    // its move step still leaves the script.
    auto& steps = instead[blk.old_node];
    const auto parent = a[blk.old_node].parent;
    const auto new_parent = m.new_of(parent);
    for (auto c : a[parent].children) {
      const auto partner = m.new_of(c);
      // Only siblings whose partner sits under the partner of the same parent can stand in; one
      // that went to another parent did not swap places with this block.
      if (c == blk.old_node || partner == kNoNode || b[partner].parent != new_parent) continue;
      // Whether the line diff shows this sibling going and coming, asked
      // once per sibling however many of its siblings stay in place.
      if (shown_moving[c] == 0) {
        auto ro = named_node_range(a, c);
        auto rn = named_node_range(b, partner);
        const bool moving = ro && rn &&
                            old_text.substr(ro->first, ro->second - ro->first).find('\n') != std::string_view::npos &&
                            mostly(old_side, *ro, false) && mostly(new_side, *rn, false);
        shown_moving[c] = moving ? 1 : -1;
      }
      if (shown_moving[c] < 0) continue;
      // A sibling that already has a move step in the script keeps that one, and only the block is
      // added. Otherwise the same node would move twice in the script.
      if (!add({a[c].range, b[partner].range, c}) || has_step[c]) continue;
      const auto& siblings = b[new_parent].children;
      const auto position = static_cast<std::uint32_t>(std::find(siblings.begin(), siblings.end(), partner) -
                                                       siblings.begin());
      steps.push_back({EditStep::Kind::move, c, partner, new_parent, position, {}});
      has_step[c] = true;
    }
  }
  if (!instead.empty()) {
    std::vector<EditStep> rewritten;
    rewritten.reserve(script.size());
    for (auto& step : script) {
      auto it = step.kind == EditStep::Kind::move ? instead.find(step.old_node) : instead.end();
      if (it == instead.end()) {
        rewritten.push_back(std::move(step));
        continue;
      }
      for (auto& s : it->second) rewritten.push_back(std::move(s));
      it->second.clear();
    }
    script = std::move(rewritten);
  }
  return out;
}

std::vector<MoveInfo> attach_moves(const std::vector<MovedBlock>& blocks, const std::vector<LinePair>& reordered,
                                   const std::vector<DiffOperation>& operations, std::vector<AlignedLinePair>& rows,
                                   std::string_view old_text, std::string_view new_text, const SideParse& old_parse,
                                   const SideParse& new_parse) {
  std::vector<MoveInfo> moves;
  if (blocks.empty() && reordered.empty()) return moves;
  const RowIndex index(rows);
  std::vector<std::size_t> candidates;
  std::uint32_t id = 0;
  for (const auto& blk : blocks) {
    // Past the deadline, the moves found so far are returned and the rows marked so far stay
    // marked.
    if (step_deadline_passed()) return moves;
    LineSpanTracker span;
    std::vector<std::size_t> marked;
    index.rows_touching(blk.old_range, blk.new_range, candidates);
    for (auto r : candidates) {
      auto& row = rows[r];
      // A row the line diff keeps stays where it is, whatever moved around it.
      bool hit = row.kind != "context" && ((row.old_line && overlaps(*row.old_line, blk.old_range)) ||
                                           (row.new_line && overlaps(*row.new_line, blk.new_range)));
      if (!hit) continue;
      // A later block overwrites the id on a row that both cover. The reordered declarations
      // further down leave marked rows alone instead.
      row.move_id = id;
      span.add(row);
      marked.push_back(r);
    }
    if (span.any_old) {
      mark_edits_in_move(rows, marked);
      // Named by the move of the block's own node, else by the first move
      // inside it.
      const DiffOperation* named = nullptr;
      for (const auto& op : operations) {
        if (op.kind != "move" || !op.old_range) continue;
        // An exact match on both ranges ends the search. Until one turns up, the first move
        // operation inside the old range is remembered as a fallback, so operation order decides
        // between several inner ones.
        if (*op.old_range == blk.old_range && op.new_range == blk.new_range) {
          named = &op;
          break;
        }
        if (!named && op.old_range->first >= blk.old_range.first && op.old_range->second <= blk.old_range.second)
          named = &op;
      }
      std::string description = named ? named->description : "Code moved";
      // Hues repeat after eight moves: id 9 takes kMoveHues[1], which is 30. A new span of 0 to 0
      // means that no new line was marked.
      moves.push_back({id, kMoveHues[id % 8], span.old_lo, span.old_hi, span.any_new ? span.new_lo : 0,
                       span.any_new ? span.new_hi : 0, description});
    }
    // Counted up for blocks that gave no move too. That keeps ids equal to block positions, and
    // the reordered declarations start at blocks.size().
    ++id;
  }

  if (reordered.empty()) return moves;
  auto old_starts = line_start_offsets(old_text), new_starts = line_start_offsets(new_text);
  auto old_lines = split_fallback_lines(old_text);
  for (auto [i, j] : reordered) {
    if (step_deadline_passed()) return moves;
    auto old_scope = scope_at(old_parse, old_text, old_starts, i);
    auto new_scope = scope_at(new_parse, new_text, new_starts, j);
    LineSpanTracker span;
    std::vector<std::size_t> marked;
    index.rows_touching(old_scope, new_scope, candidates);
    for (auto r : candidates) {
      auto& row = rows[r];
      // Tests whether an id is present, not its value, so a row marked with id 0 is skipped as
      // well.
      if (row.move_id) continue;
      bool hit;
      // A row with both lines must lie in both scopes, so a row that joins this declaration to
      // some other one is not claimed. Unchanged rows are taken here, unlike in the block pass, so
      // a move may cover nothing but context rows until drop_moves_without_changed_rows removes
      // it.
      if (row.old_line && row.new_line) hit = overlaps(*row.old_line, old_scope) && overlaps(*row.new_line, new_scope);
      else if (row.old_line) hit = overlaps(*row.old_line, old_scope);
      else hit = row.new_line && overlaps(*row.new_line, new_scope);
      if (!hit) continue;
      row.move_id = id;
      span.add(row);
      marked.push_back(r);
    }
    if (marked.empty()) {
      ++id;
      continue;
    }
    // The pair holds zero-based line indices while the record counts lines from 1, so a side
    // without rows falls back to i + 1 or j + 1.
    MoveInfo info{id, kMoveHues[id % 8], span.any_old ? span.old_lo : i + 1, span.any_old ? span.old_hi : i + 1,
                  span.any_new ? span.new_lo : j + 1, span.any_new ? span.new_hi : j + 1, {}};
    mark_edits_in_move(rows, marked);
    std::string_view line = i < old_lines.size() ? old_lines[i] : std::string_view();
    auto name = extract_declared_name(line);
    info.description = name ? "Reordered: " + *name : "Reordered declaration";
    moves.push_back(std::move(info));
    ++id;
  }
  return moves;
}

void drop_operations_of_unshown_blocks(std::vector<DiffOperation>& operations, const std::vector<MovedBlock>& blocks,
                                       const std::vector<MoveInfo>& moves) {
  // Ids at or beyond the number of blocks belong to reordered declarations and say nothing about a
  // block.
  std::vector<bool> shown(blocks.size(), false);
  for (const auto& move : moves)
    if (move.move_id < shown.size()) shown[move.move_id] = true;
  std::erase_if(operations, [&](const DiffOperation& op) {
    // Operations of other kinds, and moves lacking either range, cannot be tied to a block and
    // stay.
    if (op.kind != "move" || !op.old_range || !op.new_range) return false;
    for (std::size_t k = 0; k < blocks.size(); ++k)
      if (!shown[k] && blocks[k].old_range == *op.old_range && blocks[k].new_range == *op.new_range) return true;
    return false;
  });
}

void drop_moves_without_changed_rows(std::vector<MoveInfo>& moves, std::vector<AlignedLinePair>& rows) {
  // One changed row is enough to keep a move and all its rows. All rows are read before any is
  // unmarked, since the changed row may come after the context rows.
  std::unordered_map<std::uint32_t, bool> changed;
  for (const auto& row : rows)
    if (row.move_id) changed[*row.move_id] = changed[*row.move_id] || row.kind != "context";
  for (auto& row : rows)
    if (row.move_id && !changed[*row.move_id]) row.move_id.reset();
  // A move no row carries any more, for instance because a later block took over its rows, has no
  // entry; the lookup creates one as false and the move goes.
  std::erase_if(moves, [&](const MoveInfo& m) { return !changed[m.move_id]; });
}

}  // namespace quaverlin::semantic_diff
