/*
 * Checks text diffing from its small steps up to whole files: trimming and interning lines,
 * mapping offsets to lines and characters, the edit script over ids, then marks within a line,
 * aligned rows and unified hunks. The tests share no state, and each builds its own input, so they
 * can run in any order. Units differ between steps, which the expected numbers depend on: trimming
 * and class tokens count bytes, while clipped spans and inline changes count characters.
 */
#include <gtest/gtest.h>

#include "semantic_diff/line_diff.hpp"
#include "semantic_diff/text_diff.hpp"
#include "semantic_diff/text_positions.hpp"
#include "semantic_diff/token_diff.hpp"

namespace quaverlin::semantic_diff {
namespace {

// Keeps row order, so comparing the result checks the number of rows and their classification at
// once.
std::vector<std::string> kinds(const std::vector<AlignedLinePair>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.kind);
  return out;
}

// Leading white space is every White_Space character, ASCII or not, in
// any mix; a control character that is no white space stays.
TEST(TrimLeading, TakesEveryWhiteSpaceCharacterInAnyMix) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"   ", ""},
      {"\t  x = 1", "x = 1"},
      {" \u00a0 \u3000\tx", "x"},
      {"\u00e9 x", "\u00e9 x"},
      {"\x1c x", "\x1c x"},
      {"\xff x", "\xff x"},
  };
  for (const auto& [text, kept] : cases) {
    std::size_t removed = 0;
    EXPECT_EQ(trim_leading(text, &removed), kept) << text;
    // The removed length is in bytes: in the mixed case it is 1 + 2 + 1 + 3 + 1 = 8, though only
    // five characters go.
    EXPECT_EQ(removed, text.size() - kept.size()) << text;
  }
}

// Indentation of every length up to a few words, then what ends it: a
// character, a tab and a non-ASCII space (both still taken), or the end.
TEST(TrimLeading, EndsLongIndentationWhereItEnds) {
  const std::pair<std::string_view, std::string_view> ends[] = {
      {"x = 1", "x = 1"}, {"\tx", "x"}, {"\u3000x", "x"}, {"", ""}, {"\u00e9", "\u00e9"}, {" \t z", "z"},
  };
  // Stepping one space at a time puts the end of the indentation at every offset within an 8-byte
  // word, up to three whole words and two bytes more.
  for (std::size_t spaces = 0; spaces <= 26; ++spaces) {
    for (const auto& [rest, kept] : ends) {
      const std::string text = std::string(spaces, ' ') + std::string(rest);
      std::size_t removed = 0;
      EXPECT_EQ(trim_leading(text, &removed), kept) << spaces << " spaces before " << rest;
      EXPECT_EQ(removed, text.size() - kept.size()) << spaces << " spaces before " << rest;
    }
  }
}

// Equal texts get equal ids on both sides, numbered as first seen, however
// many the table grows to hold.
TEST(Interner, EqualTextsEqualIdsInTheOrderFirstSeen) {
  std::vector<std::string> texts;
  for (int i = 0; i < 5000; ++i) texts.push_back("line " + std::to_string(i % 3000));
  std::vector<std::string_view> old_side(texts.begin(), texts.begin() + 2500), new_side(texts.begin() + 2500, texts.end());
  Interner interner;
  const auto a = interner.ids(old_side);
  const auto b = interner.ids(new_side);
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], i) << i;
  for (std::size_t j = 0; j < b.size(); ++j) {
    // At j = 499 this is 2999, the last new text; at j = 500 it is 0, an id the old side already
    // gave out.
    const std::size_t n = (2500 + j) % 3000;
    EXPECT_EQ(b[j], n) << j;
  }
  EXPECT_EQ(interner.id("line 7"), 7u);
  // The 3000 distinct texts took ids 0 to 2999, so the next unseen one gets 3000.
  EXPECT_EQ(interner.id("a text not seen"), 3000u);
}

TEST(LineStarts, CountEveryLineFeedAndKeepTheLastPiece) {
  EXPECT_EQ(line_start_offsets(""), (std::vector<std::uint32_t>{0}));
  // The second start equals the text's size: a final line feed leaves an empty last piece that
  // still has a start.
  EXPECT_EQ(line_start_offsets("a\n"), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(line_start_offsets("a\r\nb"), (std::vector<std::uint32_t>{0, 3}));
  auto starts = line_start_offsets("ab\ncd\n");
  EXPECT_EQ(line_of_offset(starts, 0), 0u);
  // With starts 0, 3 and 6, offset 2 is the line feed itself and belongs to the line it ends;
  // offset 6, the end of the text, falls on the empty last line.
  EXPECT_EQ(line_of_offset(starts, 2), 0u);
  EXPECT_EQ(line_of_offset(starts, 3), 1u);
  EXPECT_EQ(line_of_offset(starts, 6), 2u);
}

TEST(CharPositions, CountCharactersNotBytes) {
  std::string text = "é=1\n";
  CharSpan span{};
  // é takes bytes 0 and 1, so byte 3, the digit, is character 2. The line ends at byte 4, before
  // its line feed.
  ASSERT_TRUE(clip_to_line(text, 0, 4, 3, 4, span));
  EXPECT_EQ(span.start, 2u);
  EXPECT_EQ(span.end, 3u);
  // A range that begins at the line's end has nothing left after clipping, which is reported as
  // false.
  EXPECT_FALSE(clip_to_line(text, 0, 4, 4, 9, span));
}

// Bytes that are not UTF-8 count as the JSON text shows them, one U+FFFD
// each; the rest of a character begun before the start counts for nothing.
TEST(CharPositions, CountEachByteThatIsNotUtf8AsOneCharacter) {
  // An unfinished sequence is not merged into one character: e9 93 followed by é and x counts 2 +
  // 1 + 1 = 4.
  const std::pair<std::string_view, std::uint32_t> cases[] = {
      {"caf\xe9", 4}, {"\x93x\x94", 3}, {"\xe9\x93\xc3\xa9x", 4}, {"\xe2\x82", 2}, {"\xf0\x9f\x98\x80!", 2},
  };
  for (const auto& [text, count] : cases) EXPECT_EQ(char_count(text), count) << text;
  EXPECT_EQ(char_count("\xc3\xa9=1", 1, 4), 2u);
}

TEST(MyersDiff, ProducesAValidMinimalScript) {
  std::vector<std::uint32_t> a{1, 2, 3, 4, 5, 6}, b{1, 3, 4, 7, 6, 8};
  auto ops = myers_diff(a, b);
  std::size_t removed = 0, inserted = 0, i = 0, j = 0;
  for (const auto& op : ops) {
    // Operations must cover both sides without gap or overlap, each starting where the one before
    // ended.
    ASSERT_EQ(op.old_index, i);
    ASSERT_EQ(op.new_index, j);
    if (op.tag == DiffTag::equal) {
      for (std::size_t k = 0; k < op.old_len; ++k) EXPECT_EQ(a[i + k], b[j + k]);
    }
    removed += op.tag == DiffTag::remove ? op.old_len : 0;
    inserted += op.tag == DiffTag::insert ? op.new_len : 0;
    i += op.old_len;
    j += op.new_len;
  }
  EXPECT_EQ(i, a.size());
  EXPECT_EQ(j, b.size());
  // The longest common subsequence is 1, 3, 4, 6, so a minimal script removes 2 and 5 and inserts
  // 7 and 8.
  EXPECT_EQ(removed, 2u);
  EXPECT_EQ(inserted, 2u);
}

TEST(MyersDiff, GivesUpPastItsBudgetWithACorrectScript) {
  std::vector<std::uint32_t> a, b;
  for (std::uint32_t k = 0; k < 4000; ++k) {
    a.push_back(k * 2);
    // Every third value turns odd and matches nothing in `a`, so even the shortest script has 1334
    // removals and 1334 insertions.
    b.push_back(k * 2 + (k % 3 == 0 ? 1 : 0));
  }
  auto ops = myers_diff(a, b, 1000);
  std::size_t i = 0, j = 0;
  for (const auto& op : ops) {
    i += op.old_len;
    j += op.new_len;
  }
  EXPECT_EQ(i, a.size());
  EXPECT_EQ(j, b.size());
}

TEST(InlineTokenChanges, MarkChangedTokensInCharacters) {
  struct Case {
    const char* old_line;
    const char* new_line;
    std::vector<InlineChange> expected;
  };
  // Ends are exclusive and indentation counts: the same argument is at 8 in the indented line and
  // at 4 in the other. Neighbouring changed tokens join, so a+b is one span from 2 to 5.
  const Case cases[] = {
      {"let x = 1;", "let y = 1;", {{4, 5, "old"}, {4, 5, "new"}}},
      {"    foo(a)", "foo(b)", {{8, 9, "old"}, {4, 5, "new"}}},
      {"f(a+b)", "f()", {{2, 5, "old"}}},
      {"é=1", "é=2", {{2, 3, "old"}, {2, 3, "new"}}},
      // Windows-1252 quotes, each shown as one U+FFFD.
      {"a \x93x\x94 = 1", "a \x93y\x94 = 1", {{3, 4, "old"}, {3, 4, "new"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(inline_token_changes(c.old_line, c.new_line), c.expected) << c.old_line;
}

TEST(CollapseIdenticalLinePairs, FoldsOnlyEqualPairsInOrder) {
  auto del = [](const char* t, std::uint32_t n) {
    return AlignedLinePair{AlignedLine{n, t, 0}, std::nullopt, "deleted", {}, {}};
  };
  auto add = [](const char* t, std::uint32_t n) {
    return AlignedLinePair{std::nullopt, AlignedLine{n, t, 0}, "added", {}, {}};
  };
  // Both texts occur on both sides but in swapped order, so no row is folded.
  std::vector<AlignedLinePair> crossed{del("x", 1), del("y", 2), add("y", 1), add("x", 2)};
  collapse_identical_line_pairs(crossed);
  EXPECT_EQ(kinds(crossed), (std::vector<std::string>{"deleted", "deleted", "added", "added"}));
  std::vector<AlignedLinePair> same{del("x", 1), add("x", 1)};
  collapse_identical_line_pairs(same);
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].kind, "context");
  EXPECT_TRUE(same[0].old_line && same[0].new_line);
}

TEST(ClassTokenChanges, ReportWordsMissingOnTheOtherSide) {
  // The numbers are the offsets at which each literal starts, its quote included: m-1 is 5 bytes
  // in, hence 10 + 5 = 15 to 18.
  auto [old_only, new_only] = class_token_changes("\"p-2 m-1\"", 10, "\"p-2 m-4 flex\"", 20);
  EXPECT_EQ(old_only, (std::vector<ByteRange>{{15, 18}}));
  EXPECT_EQ(new_only, (std::vector<ByteRange>{{25, 28}, {29, 33}}));
  // The same words in another order are no change.
  auto [a, b] = class_token_changes("\"b a\"", 0, "\"a b\"", 0);
  EXPECT_TRUE(a.empty());
  EXPECT_TRUE(b.empty());
}

TEST(FallbackAlignment, AlignsOnTextWithoutIndentation) {
  auto d = build_aligned_lines("x.txt", "  a\n  b\n", "a\nb\n");
  EXPECT_EQ(kinds(d.aligned_lines), (std::vector<std::string>{"context", "context"}));
  // The totals still see indentation: both lines count as removed and added although their rows
  // are context.
  EXPECT_EQ(d.additions, 2u);
  EXPECT_EQ(d.deletions, 2u);
  EXPECT_EQ(d.diff_mode, "token");

  // Three old lines face one new line: the first pairs with it as modified, the other two stay
  // deleted.
  auto r = build_aligned_lines("x.txt", "k\none\ntwo\nthree\nz\n", "k\nsingle\nz\n");
  EXPECT_EQ(kinds(r.aligned_lines), (std::vector<std::string>{"context", "modified", "deleted", "deleted", "context"}));
  auto crlf = build_aligned_lines("x.txt", "a\r\nb", "a\nb");
  ASSERT_EQ(crlf.aligned_lines.size(), 2u);
  EXPECT_EQ(crlf.aligned_lines[0].old_line->content, "a");
}

TEST(UnifiedFileDiff, RendersHunksWithHeadersAndNoNewlineHints) {
  EXPECT_EQ(build_unified_file_diff("f", "same\n", "same\n", 3).diff, "");
  auto created = build_unified_file_diff("f", "", "1\n2\n3\n4\n5\n", 3);
  EXPECT_EQ(created.diff, "--- a/f\n+++ b/f\n@@ -0,0 +1,5 @@\n+1\n+2\n+3\n+4\n+5\n");
  EXPECT_EQ(created.additions, 5u);
  auto eol = build_unified_file_diff("f", "a\nb\n", "a\nb", 3);
  // The last line differs only in its missing line feed, yet counts as one removal and one
  // addition; the hint follows the side that lacks it.
  EXPECT_EQ(eol.diff, "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n+b\n\\ No newline at end of file\n");
  EXPECT_EQ(eol.additions, 1u);
  EXPECT_EQ(eol.deletions, 1u);
  std::string old_text, new_text;
  for (int i = 1; i <= 30; ++i) {
    old_text += std::to_string(i) + "\n";
    new_text += (i == 10 ? std::string("ten") : std::to_string(i)) + "\n";
  }
  auto mid = build_unified_file_diff("f", old_text, new_text, 3);
  EXPECT_NE(mid.diff.find("@@ -7,7 +7,7 @@\n 7\n 8\n 9\n-10\n+ten\n 11\n 12\n 13\n"), std::string::npos);
}

}  // namespace
}  // namespace quaverlin::semantic_diff
