#include "semantic_diff/reparse.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "semantic_diff/changed_regions.hpp"
#include "semantic_diff/syntax_tree.hpp"
#include "semantic_diff/text_positions.hpp"

namespace quaverlin::semantic_diff {
namespace {

// Byte offset of the start of line `line`, or of the text's end past its
// last line.
struct LineStarts {
  std::string_view text;
  std::vector<std::uint32_t> starts;

  std::uint32_t byte(std::size_t line) const {
    return line < starts.size() ? starts[line] : static_cast<std::uint32_t>(text.size());
  }
};

struct SlowReparses {
  std::mutex mutex;
  std::unordered_set<const TSLanguage*> grammars;
};

SlowReparses& slow_reparses() {
  static SlowReparses record;
  return record;
}

}  // namespace

bool reparse_reuses_little(const TSLanguage* grammar) {
  auto& record = slow_reparses();
  std::lock_guard lock(record.mutex);
  return record.grammars.contains(grammar);
}

void note_reparse(const TSLanguage* grammar, std::chrono::steady_clock::duration reparse,
                  std::chrono::steady_clock::duration whole) {
  auto& record = slow_reparses();
  std::lock_guard lock(record.mutex);
  if (3 * reparse > whole) {
    record.grammars.insert(grammar);
  } else {
    record.grammars.erase(grammar);
  }
}

std::vector<TSInputEdit> line_diff_edits(const TSTree* old_parse, std::string_view old_text,
                                         std::string_view new_text, const std::vector<LinePair>& kept_lines) {
  const LineStarts a{old_text, line_start_offsets(old_text)}, b{new_text, line_start_offsets(new_text)};
  // The byte ranges of the root's children, in order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> tops;
  for_each_root_child(old_parse, [&](TSNode child) {
    tops.emplace_back(ts_node_start_byte(child), ts_node_end_byte(child));
  });

  // Each changed stretch as [old_start, old_end) and [new_start, new_end),
  // widened over the texts the two sides share around it.
  struct Change {
    std::uint32_t old_start, old_end, new_start, new_end;
  };
  std::vector<Change> changes;
  auto add = [&](std::uint32_t os, std::uint32_t oe, std::uint32_t ns, std::uint32_t ne) {
    // The top-level node holding the first changed byte, and the one
    // holding the last (or the byte after an empty stretch).
    auto top_at = [&](std::uint32_t byte) {
      auto it = std::upper_bound(tops.begin(), tops.end(), byte,
                                 [](std::uint32_t v, const auto& t) { return v < t.first; });
      if (it == tops.begin()) return tops.end();
      --it;
      return byte < it->second ? it : tops.end();
    };
    if (auto first = top_at(os); first != tops.end() && first->first < os) {
      const std::uint32_t back = os - first->first;
      os -= back;
      ns -= std::min(ns, back);
    }
    // Up to where the next top-level node starts: the line ends and white
    // space after a node go with it.
    const std::uint32_t last_byte = oe > os ? oe - 1 : oe;
    auto next = std::upper_bound(tops.begin(), tops.end(), last_byte,
                                 [](std::uint32_t v, const auto& t) { return v < t.first; });
    const std::uint32_t until = next == tops.end() ? static_cast<std::uint32_t>(old_text.size()) : next->first;
    if (until > oe) {
      const std::uint32_t on = until - oe;
      oe += on;
      ne = std::min<std::uint32_t>(ne + on, static_cast<std::uint32_t>(new_text.size()));
    }
    if (!changes.empty() && changes.back().old_end >= os) {
      // One change from the first stretch's start to the later end; what
      // follows moves by the shift after this stretch, the last one in it
      // (the widening of the one before knew nothing of this one's bytes).
      const std::int64_t shift = static_cast<std::int64_t>(ne) - oe;
      auto& merged = changes.back();
      merged.old_end = std::max(merged.old_end, oe);
      merged.new_end = static_cast<std::uint32_t>(
          std::clamp<std::int64_t>(merged.old_end + shift, merged.new_start, static_cast<std::int64_t>(new_text.size())));
      return;
    }
    changes.push_back({os, oe, ns, ne});
  };
  // Lines from (o, n) up to the next kept pair differ; past the last pair
  // the rest of both texts does.
  std::size_t o = 0, n = 0;
  auto stretch_to = [&](std::size_t next_o, std::size_t next_n) {
    const std::uint32_t old_start = a.byte(o), old_end = a.byte(next_o);
    const std::uint32_t new_start = b.byte(n), new_end = b.byte(next_n);
    if (old_start != old_end || new_start != new_end) add(old_start, old_end, new_start, new_end);
  };
  for (const auto& [ko, kn] : kept_lines) {
    stretch_to(ko, kn);
    o = static_cast<std::size_t>(ko) + 1;
    n = static_cast<std::size_t>(kn) + 1;
  }
  stretch_to(a.starts.size(), b.starts.size());

  auto point_of = [](const LineStarts& side, std::uint32_t byte) {
    const std::uint32_t row = line_of_offset(side.starts, byte);
    return TSPoint{row, byte - side.starts[row]};
  };
  std::vector<TSInputEdit> edits;
  for (const auto& c : changes) {
    // Everything before this change is already in new positions.
    TSInputEdit edit{};
    edit.start_byte = c.new_start;
    edit.old_end_byte = c.new_start + (c.old_end - c.old_start);
    edit.new_end_byte = c.new_end;
    edit.start_point = point_of(b, c.new_start);
    const TSPoint old_start_point = point_of(a, c.old_start), old_end_point = point_of(a, c.old_end);
    edit.old_end_point.row = edit.start_point.row + (old_end_point.row - old_start_point.row);
    edit.old_end_point.column = old_end_point.row == old_start_point.row
                                    ? edit.start_point.column + (old_end_point.column - old_start_point.column)
                                    : old_end_point.column;
    edit.new_end_point = point_of(b, c.new_end);
    edits.push_back(edit);
  }
  return edits;
}

TreePtr parse_from_old(TSParser* parser, const TSTree* old_parse, std::string_view old_text,
                       std::string_view new_text, const std::vector<LinePair>& kept_lines,
                       std::optional<Deadline> deadline, const std::atomic<bool>* stop) {
  TreePtr edited(ts_tree_copy(old_parse));
  for (const auto& edit : line_diff_edits(old_parse, old_text, new_text, kept_lines)) ts_tree_edit(edited.get(), &edit);
  TreePtr parse = parse_with(parser, new_text, deadline, edited.get(), stop);
  if (!parse) return parse;
  // The runtime reuses nodes around an edit as the grammar allows, and may
  // put a comment between two unchanged top-level nodes on another side of
  // the line end than a parse from scratch does: unchanged code would then
  // read as changed. Each unchanged stretch holds the same top-level nodes
  // on both sides, or the text is parsed from scratch.
  const auto regions = find_changed_regions(old_parse, parse.get(), kept_lines, old_text, new_text);
  if (regions && !same_unchanged_children(old_parse, parse.get(), *regions))
    parse = parse_with(parser, new_text, deadline, nullptr, stop);
  return parse;
}

}  // namespace quaverlin::semantic_diff
