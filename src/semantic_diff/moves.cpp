#include "semantic_diff/moves.hpp"

#include <algorithm>
#include <unordered_map>

#include <unicode/uchar.h>

#include "semantic_diff/text_positions.hpp"
#include "semantic_diff/token_diff.hpp"
#include "semantic_diff/tree_queries.hpp"
#include "text/unicode_chars.hpp"

namespace quaverlin::semantic_diff {
namespace {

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

bool strip_prefix_ws(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s = trim_leading(s.substr(prefix.size()));
  return true;
}

bool overlaps(const AlignedLine& line, ByteRange r) {
  return line.byte_offset < r.second && r.first < line.byte_offset + line.content.size();
}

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

ByteRange scope_at(const TSTree* parse, std::string_view text, const std::vector<std::uint32_t>& starts,
                   std::uint32_t line) {
  std::uint32_t start = line < starts.size() ? starts[line] : 0;
  return enclosing_declaration_range(parse, start, text).value_or(ByteRange{start, start + 1});
}

void add_unique(std::vector<InlineChange>& target, const InlineChange& c) {
  if (std::find(target.begin(), target.end(), c) == target.end()) target.push_back(c);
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
  if (!keyword) return std::nullopt;
  std::size_t pos = 0, end = 0;
  bool first = true;
  while (pos < s.size()) {
    std::size_t next = pos;
    auto c = text::next_utf8_char(s, next);
    if (c.code_point < 0) break;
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
  std::unordered_map<SyntaxNodeId, bool> order_changed;
  for (const auto& step : script) {
    if (step.kind != EditStep::Kind::move) continue;
    const auto& old_node = a[step.old_node];
    if (never_moves(old_node.kind_text)) continue;
    if (a.has_parent(step.old_node) && m.new_of(old_node.parent) == step.new_parent) {
      auto parent = old_node.parent;
      auto it = order_changed.find(parent);
      if (it == order_changed.end()) {
        std::vector<SyntaxNodeId> olds, news;
        for (auto c : a[parent].children)
          if (m.old_matched(c)) olds.push_back(m.new_of(c));
        for (auto c : b[step.new_parent].children)
          if (m.new_matched(c)) news.push_back(c);
        it = order_changed.emplace(parent, olds != news).first;
      }
      if (!it->second) continue;
    } else if (!m.new_matched(step.new_parent)) {
      continue;
    }
    auto ro = named_node_range(a, step.old_node);
    auto rn = named_node_range(b, step.new_node);
    if (!ro || !rn) continue;
    auto body = old_text.substr(ro->first, ro->second - ro->first);
    auto nl = body.find('\n');
    if (nl == std::string_view::npos || nl + 1 == body.size()) continue;
    blocks.push_back({*ro, *rn});
  }
  std::vector<MovedBlock> kept;
  for (const auto& blk : blocks) {
    bool nested = std::any_of(blocks.begin(), blocks.end(), [&](const MovedBlock& other) {
      return other.old_range != blk.old_range && blk.old_range.first >= other.old_range.first &&
             blk.old_range.second <= other.old_range.second;
    });
    if (!nested) kept.push_back(blk);
  }
  return kept;
}

std::vector<MoveInfo> attach_moves(const std::vector<MovedBlock>& blocks, const std::vector<LinePair>& reordered,
                                   const std::vector<DiffOperation>& operations, std::vector<AlignedLinePair>& rows,
                                   std::string_view old_text, std::string_view new_text, const TSTree* old_parse,
                                   const TSTree* new_parse) {
  std::vector<MoveInfo> moves;
  std::uint32_t id = 0;
  for (const auto& blk : blocks) {
    LineSpanTracker span;
    for (auto& row : rows) {
      bool hit = (row.old_line && overlaps(*row.old_line, blk.old_range)) ||
                 (row.new_line && overlaps(*row.new_line, blk.new_range));
      if (!hit) continue;
      row.move_id = id;
      span.add(row);
    }
    if (span.any_old) {
      std::string description = "Code moved";
      for (const auto& op : operations) {
        if (op.kind == "move" && op.old_range && op.old_range->first >= blk.old_range.first &&
            op.old_range->second <= blk.old_range.second) {
          description = op.description;
          break;
        }
      }
      moves.push_back({id, kMoveHues[id % 8], span.old_lo, span.old_hi, span.any_new ? span.new_lo : 0,
                       span.any_new ? span.new_hi : 0, description});
    }
    ++id;
  }

  auto old_starts = line_start_offsets(old_text), new_starts = line_start_offsets(new_text);
  auto old_lines = split_fallback_lines(old_text);
  for (auto [i, j] : reordered) {
    auto old_scope = scope_at(old_parse, old_text, old_starts, i);
    auto new_scope = scope_at(new_parse, new_text, new_starts, j);
    LineSpanTracker span;
    std::vector<std::size_t> marked;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      auto& row = rows[r];
      if (row.move_id) continue;
      bool hit;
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
    MoveInfo info{id, kMoveHues[id % 8], span.any_old ? span.old_lo : i + 1, span.any_old ? span.old_hi : i + 1,
                  span.any_new ? span.new_lo : j + 1, span.any_new ? span.new_hi : j + 1, {}};
    std::vector<std::size_t> olds, news;
    for (auto r : marked) {
      if (rows[r].old_line && !trim_text(rows[r].old_line->content).empty()) olds.push_back(r);
      if (rows[r].new_line && !trim_text(rows[r].new_line->content).empty()) news.push_back(r);
    }
    for (std::size_t k = 0; k < std::min(olds.size(), news.size()); ++k) {
      auto& p = rows[olds[k]];
      auto& q = rows[news[k]];
      if (p.old_line->content == q.new_line->content) continue;
      auto changes = inline_token_changes(p.old_line->content, q.new_line->content);
      for (const auto& c : changes)
        if (c.side == "old") add_unique(p.inline_changes, c);
      for (const auto& c : changes)
        if (c.side != "old") add_unique(q.inline_changes, c);
    }
    std::string_view line = i < old_lines.size() ? old_lines[i] : std::string_view();
    auto name = extract_declared_name(line);
    info.description = name ? "Reordered: " + *name : "Reordered declaration";
    moves.push_back(std::move(info));
    ++id;
  }
  return moves;
}

}  // namespace quaverlin::semantic_diff
