/*
 * Lines up two texts row by row and marks what changed inside a row. fallback_aligned_lines diffs
 * whole lines, diffs each replaced stretch again, and hands lines paired by position to
 * inline_token_changes, which diffs their tokens. collapse_identical_line_pairs runs last, because
 * it needs complete runs of deleted and added rows. Lines, tokens and words are views into the
 * caller's texts. class_token_changes stands apart from that path: it compares words as sets, so
 * their order does not count.
 */
#include "semantic_diff/token_diff.hpp"

#include <algorithm>
#include <unordered_set>

#include "semantic_diff/line_diff.hpp"
#include "semantic_diff/text_positions.hpp"
#include "text/lines.hpp"

namespace quaverlin::semantic_diff {
namespace {

// Inline changes are a refinement: a very long line gives up early and is
// marked changed as a whole rather than holding the diff up.
constexpr std::uint64_t kInlineDiffWork = 2'000'000;

bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_space_byte(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Judges by the lead byte alone: a stray continuation byte (0x80 to 0xBF) counts as one byte, and
// nothing checks the bytes that follow, so the caller must clamp the result to the text.
std::size_t utf8_length_from_lead(unsigned char c) {
  if (c < 0xC0) return 1;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  return 4;
}

// Looks only at the last entry, so changes must arrive in ascending order: old [4, 5) followed by
// old [5, 8) becomes old [4, 8), while an entry of the other side in between keeps them apart.
void push_merged(std::vector<InlineChange>& out, InlineChange change) {
  if (!out.empty() && out.back().side == change.side && out.back().end == change.start) {
    out.back().end = change.end;
    return;
  }
  out.push_back(std::move(change));
}

// `starts` must come from the same text as `lines`; `index` counts from 0 and the line's number
// from 1.
AlignedLine make_line(const std::vector<std::string_view>& lines, const std::vector<std::uint32_t>& starts,
                      std::size_t index) {
  return AlignedLine{static_cast<std::uint32_t>(index + 1), lines[index],
                     index < starts.size() ? starts[index] : 0};
}

}  // namespace

std::vector<std::string_view> split_code_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t j = i + 1;
    if (is_word_byte(c)) {
      while (j < text.size() && is_word_byte(static_cast<unsigned char>(text[j]))) ++j;
    } else if (is_space_byte(c)) {
      while (j < text.size() && is_space_byte(static_cast<unsigned char>(text[j]))) ++j;
    } else {
      // The clamp keeps a sequence cut off by the text's end inside it. Tokens thus cover every
      // byte once and in order, which inline_token_changes relies on when it adds up their lengths
      // to get positions.
      j = std::min(text.size(), i + utf8_length_from_lead(c));
    }
    tokens.push_back(text.substr(i, j - i));
    i = j;
  }
  return tokens;
}

std::vector<Word> split_whitespace_words(std::string_view text, std::uint32_t base) {
  std::vector<Word> words;
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_space_byte(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && !is_space_byte(static_cast<unsigned char>(text[j]))) ++j;
    words.push_back({text.substr(i, j - i), base + static_cast<std::uint32_t>(i), base + static_cast<std::uint32_t>(j)});
    i = j;
  }
  return words;
}

// Leading white space is left out of the comparison but still counted in the positions. For "
// foo(a)" against "foo(b)" the counters start at 2 and 0, reach 6 and 4 after the equal "foo" and
// "(", and give old [6, 7) and new [4, 5).
std::vector<InlineChange> inline_token_changes(std::string_view old_line, std::string_view new_line) {
  std::size_t old_removed = 0, new_removed = 0;
  auto old_rest = trim_leading(old_line, &old_removed);
  auto new_rest = trim_leading(new_line, &new_removed);
  std::uint32_t old_pos = char_count(old_line, 0, old_removed);
  std::uint32_t new_pos = char_count(new_line, 0, new_removed);
  auto old_tokens = split_code_tokens(old_rest);
  auto new_tokens = split_code_tokens(new_rest);
  // One interner serves both sides, since the diff compares ids across them.
  Interner interner;
  auto a = interner.ids(old_tokens);
  auto b = interner.ids(new_tokens);
  std::vector<InlineChange> out;
  for (const auto& op : myers_diff(a, b, kInlineDiffWork)) {
    if (op.tag == DiffTag::equal) {
      for (std::size_t k = 0; k < op.old_len; ++k) {
        // Equal tokens have the same text, so one count moves both positions.
        auto n = char_count(old_tokens[op.old_index + k]);
        old_pos += n;
        new_pos += n;
      }
    } else if (op.tag == DiffTag::remove) {
      for (std::size_t k = 0; k < op.old_len; ++k) {
        auto n = char_count(old_tokens[op.old_index + k]);
        if (n > 0) push_merged(out, {old_pos, old_pos + n, "old"});
        old_pos += n;
      }
    } else {
      for (std::size_t k = 0; k < op.new_len; ++k) {
        auto n = char_count(new_tokens[op.new_index + k]);
        if (n > 0) push_merged(out, {new_pos, new_pos + n, "new"});
        new_pos += n;
      }
    }
  }
  return out;
}

// Pairs the k-th deleted row of a run with the k-th added one and searches no further: deleted
// "a", "b" and added "a", "x" leave context "a", deleted "b", added "x", but deleted "a", "b" and
// added "b" stay as they are.
void collapse_identical_line_pairs(std::vector<AlignedLinePair>& rows) {
  auto is_deleted = [](const AlignedLinePair& r) { return r.kind == "deleted" && r.old_line && !r.new_line; };
  auto is_added = [](const AlignedLinePair& r) { return r.kind == "added" && r.new_line && !r.old_line; };
  std::vector<bool> removed(rows.size(), false);
  std::size_t i = 0;
  while (i < rows.size()) {
    std::size_t end = i;
    while (end < rows.size() && (is_deleted(rows[end]) || is_added(rows[end]))) ++end;
    // An empty run must still step past its row, or the loop would never end.
    if (end == i) {
      ++i;
      continue;
    }
    std::vector<std::size_t> dels, adds;
    for (std::size_t k = i; k < end; ++k) (is_deleted(rows[k]) ? dels : adds).push_back(k);
    for (std::size_t k = 0; k < std::min(dels.size(), adds.size()); ++k) {
      auto& d = rows[dels[k]];
      auto& a = rows[adds[k]];
      if (d.old_line->content != a.new_line->content) continue;
      d.new_line = std::move(a.new_line);
      d.kind = "context";
      d.inline_changes.clear();
      // Only marked here, because `dels` and `adds` hold row indices that erasing would shift.
      removed[adds[k]] = true;
    }
    i = end;
  }
  // Closes the gaps in place and keeps the order; `w` never passes `r`, so no unread row is
  // overwritten.
  std::size_t w = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (removed[r]) continue;
    if (w != r) rows[w] = std::move(rows[r]);
    ++w;
  }
  rows.resize(w);
}

// A word found anywhere on the other side is unchanged, however often it occurs; a missing one is
// reported at each occurrence. With `"btn big"` at 10 and `"btn small"` at 20, the bases become 11
// and 21, and the results are [15, 18) and [25, 30).
std::pair<std::vector<ByteRange>, std::vector<ByteRange>> class_token_changes(std::string_view old_value,
                                                                              std::uint32_t old_base,
                                                                              std::string_view new_value,
                                                                              std::uint32_t new_base) {
  auto unquote = [](std::string_view& v, std::uint32_t& base) {
    if (v.size() < 2 || (v[0] != '"' && v[0] != '\'' && v[0] != '`')) return;
    // Steps back over continuation bytes so that a last character of several bytes is dropped
    // whole.
    std::size_t last = v.size() - 1;
    while (last > 1 && (static_cast<unsigned char>(v[last]) & 0xC0) == 0x80) --last;
    v = v.substr(1, last - 1);
    base += 1;
  };
  unquote(old_value, old_base);
  unquote(new_value, new_base);
  auto old_words = split_whitespace_words(old_value, old_base);
  auto new_words = split_whitespace_words(new_value, new_base);
  std::unordered_set<std::string_view> old_set, new_set;
  for (const auto& w : old_words) old_set.insert(w.text);
  for (const auto& w : new_words) new_set.insert(w.text);
  std::pair<std::vector<ByteRange>, std::vector<ByteRange>> out;
  for (const auto& w : old_words)
    if (!new_set.contains(w.text)) out.first.emplace_back(w.start, w.end);
  for (const auto& w : new_words)
    if (!old_set.contains(w.text)) out.second.emplace_back(w.start, w.end);
  return out;
}

std::vector<std::string_view> split_fallback_lines(std::string_view text) { return text::split_lines_dropping_cr(text); }

std::vector<AlignedLinePair> fallback_aligned_lines(std::string_view old_text, std::string_view new_text) {
  auto old_lines = split_fallback_lines(old_text);
  auto new_lines = split_fallback_lines(new_text);
  // After a final line feed there is one more start than there are lines ("a\n" has one line but
  // starts 0 and 2); the spare entry is never read.
  auto old_starts = line_start_offsets(old_text);
  auto new_starts = line_start_offsets(new_text);
  // Keys without indentation make a line that was only reindented equal, so it becomes a context
  // row; the rows still carry both full lines.
  std::vector<std::string_view> old_keys, new_keys;
  for (auto l : old_lines) old_keys.push_back(trim_leading(l));
  for (auto l : new_lines) new_keys.push_back(trim_leading(l));
  Interner interner;
  auto a = interner.ids(old_keys);
  auto b = interner.ids(new_keys);

  std::vector<AlignedLinePair> rows;
  // At least a row per line of the longer side.
  rows.reserve(std::max(old_lines.size(), new_lines.size()));
  auto context = [&](std::size_t i, std::size_t j) {
    rows.push_back({make_line(old_lines, old_starts, i), make_line(new_lines, new_starts, j), "context", {}, {}});
  };
  auto deleted = [&](std::size_t i) {
    rows.push_back({make_line(old_lines, old_starts, i), std::nullopt, "deleted", {}, {}});
  };
  auto added = [&](std::size_t j) {
    rows.push_back({std::nullopt, make_line(new_lines, new_starts, j), "added", {}, {}});
  };
  // Adds no row for a replace, so both loops below must handle that tag themselves.
  auto simple = [&](const DiffOp& op) {
    if (op.tag == DiffTag::equal)
      for (std::size_t k = 0; k < op.old_len; ++k) context(op.old_index + k, op.new_index + k);
    else if (op.tag == DiffTag::remove)
      for (std::size_t k = 0; k < op.old_len; ++k) deleted(op.old_index + k);
    else if (op.tag == DiffTag::insert)
      for (std::size_t k = 0; k < op.new_len; ++k) added(op.new_index + k);
  };

  for (const auto& op : group_replacements(patience_diff(a, b))) {
    if (op.tag != DiffTag::replace) {
      simple(op);
      continue;
    }
    std::vector<std::uint32_t> sub_a(a.begin() + static_cast<std::ptrdiff_t>(op.old_index),
                                     a.begin() + static_cast<std::ptrdiff_t>(op.old_index + op.old_len));
    std::vector<std::uint32_t> sub_b(b.begin() + static_cast<std::ptrdiff_t>(op.new_index),
                                     b.begin() + static_cast<std::ptrdiff_t>(op.new_index + op.new_len));
    for (auto inner : group_replacements(myers_diff(sub_a, sub_b))) {
      inner.old_index += op.old_index;
      inner.new_index += op.new_index;
      if (inner.tag != DiffTag::replace) {
        simple(inner);
        continue;
      }
      // Pairs lines by position until the shorter side runs out: three old lines against one new
      // give one modified row and two deleted ones.
      for (std::size_t k = 0; k < std::max(inner.old_len, inner.new_len); ++k) {
        if (k < inner.old_len && k < inner.new_len) {
          std::size_t i = inner.old_index + k, j = inner.new_index + k;
          rows.push_back({make_line(old_lines, old_starts, i), make_line(new_lines, new_starts, j), "modified",
                          inline_token_changes(old_lines[i], new_lines[j]), {}});
        } else if (k < inner.old_len) {
          deleted(inner.old_index + k);
        } else {
          added(inner.new_index + k);
        }
      }
    }
  }
  // Alignment can leave the same line deleted and added within one run; this compares full
  // contents, indentation included.
  collapse_identical_line_pairs(rows);
  return rows;
}

}  // namespace quaverlin::semantic_diff
