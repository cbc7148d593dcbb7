// The file-level cases, the binary and encoding refusals, the content merge
// and the records the front end receives.

#include <array>

#include <gtest/gtest.h>

#include "records/record.hpp"
#include "semantic_merge/ast_merge.hpp"
#include "semantic_merge/conflict_blocks.hpp"
#include "semantic_merge/file_merge.hpp"
#include "semantic_merge/text_merge.hpp"
#include "semantic_merge/three_way_parse.hpp"

namespace quaverlin::semantic_merge {
namespace {

using Opt = std::optional<std::string>;
using SC = StructuralCase;

// An input without a value is an absent file, which differs from an empty one. An expected merged
// text without a value means either that the file is deleted or that nothing was settled, and
// clean tells the two apart.
struct FastCase {
  const char* name;
  Opt base, ours, theirs;
  Opt merged;
  bool clean;
  SC structural_case;
  const char* description;
};

class FastPaths : public ::testing::TestWithParam<FastCase> {};

// The missing report is the proof that no content merge ran: the cases further down that do reach
// the content merge check that a report is present. The texts are single letters because equality
// and absence alone decide these cases.
TEST_P(FastPaths, SettleWithoutContentMerge) {
  const auto& c = GetParam();
  const auto out = merge_file_three_way("src/a.rs", c.base, c.ours, c.theirs);
  EXPECT_EQ(out.merged_text, c.merged);
  EXPECT_EQ(out.clean, c.clean);
  EXPECT_EQ(out.structural_case, c.structural_case);
  EXPECT_EQ(out.description, c.description);
  EXPECT_FALSE(out.report.has_value());
}

// Two rows show why clean is checked beside the text. BothDeletedFromBase and
// OursDeletedTheirsModified both expect no merged text, but the first is an agreed deletion and
// the second a conflict between a deletion and an edit.
INSTANTIATE_TEST_SUITE_P(
    Cases, FastPaths,
    ::testing::Values(
        FastCase{"AllAbsent", {}, {}, {}, {}, true, SC::both_deleted, "both sides deleted the file"},
        FastCase{"BothDeletedFromBase", "b", {}, {}, {}, true, SC::both_deleted, "both sides deleted the file"},
        FastCase{"ConvergedWithoutBase", {}, "x", "x", "x", true, SC::converged, "both sides converged on the same content"},
        FastCase{"TheirsOnly", "b", "b", "t", "t", true, SC::theirs_only, "only theirs changed; ours matches base"},
        FastCase{"OursOnly", "b", "o", "b", "o", true, SC::ours_only, "only ours changed; theirs matches base"},
        FastCase{"OursDeletedTheirsUnchanged", "b", {}, "b", {}, true, SC::ours_deleted_theirs_unchanged,
                 "ours deleted; theirs unchanged"},
        FastCase{"TheirsDeletedOursUnchanged", "b", "b", {}, {}, true, SC::theirs_deleted_ours_unchanged,
                 "theirs deleted; ours unchanged"},
        FastCase{"OursDeletedTheirsModified", "b", {}, "t", {}, false, SC::ours_deleted_theirs_modified,
                 "ours deleted the file; theirs modified it"},
        FastCase{"TheirsDeletedOursModified", "b", "o", {}, {}, false, SC::theirs_deleted_ours_modified,
                 "theirs deleted the file; ours modified it"},
        FastCase{"OursAdded", {}, "o", {}, "o", true, SC::ours_added, "only ours added the file"},
        FastCase{"TheirsAdded", {}, {}, "t", "t", true, SC::theirs_added, "only theirs added the file"}),
    [](const auto& info) { return std::string(info.param.name); });

// The refusals differ by how many sides changed. Binary content changed on both sides gets no
// text, no structural case and no report, while undecodable text changed on one side can still be
// settled by taking that side whole.
TEST(ContentRefusals, BinaryAndNonUtf8TakeTheFastPaths) {
  std::string binary = "abc";
  // The zero byte is appended by hand because building a string from a literal would stop at it.
  binary.push_back('\0');
  auto diverged = merge_file_three_way("a.bin", std::string("base"), binary + "1", binary + "2");
  EXPECT_FALSE(diverged.clean);
  EXPECT_EQ(diverged.description, "binary content diverged on both sides");
  EXPECT_FALSE(diverged.merged_text.has_value());
  EXPECT_FALSE(diverged.structural_case.has_value());
  EXPECT_FALSE(diverged.report.has_value());

  // The byte E9 is a complete character in Latin-1, but in UTF-8 it opens a three-byte sequence,
  // so followed by a line end it is invalid.
  const std::string latin1 = "caf\xe9\n";
  // Ours is byte for byte the base, so theirs can be taken without decoding any text. The
  // structural case is the same theirs_only as on the ordinary fast path; the description tells
  // that the encoding was the reason.
  auto one_side = semantic_three_way_merge("a.txt", latin1, latin1, "other\n");
  EXPECT_TRUE(one_side.clean);
  EXPECT_EQ(one_side.description, "non-UTF-8 text: only theirs changed");
  EXPECT_EQ(one_side.structural_case, SC::theirs_only);
  EXPECT_EQ(one_side.merged_text, "other\n");

  // A zero byte past the first 8,192 bytes does not make a file binary.
  std::string late_zero(8192, 'a');
  // The zero byte lands at index 8192, the first one outside the inspected prefix. With 8191
  // letters, as in the second string, it lands at index 8191, the last one inside.
  late_zero.push_back('\0');
  EXPECT_FALSE(looks_binary(late_zero));
  std::string edge(8191, 'a');
  edge.push_back('\0');
  EXPECT_TRUE(looks_binary(edge));
}

TEST(ContentMerge, CleanTextMergeCountsAutoAppliedHunksAndConflictsKeepBlocks) {
  const std::string base = "a\nb\nc\nd\ne\nf\ng\n";
  auto clean = merge_file_three_way("notes.txt", base, std::string("A\nb\nc\nd\ne\nf\ng\n"),
                                    std::string("a\nb\nc\nd\ne\nf\nG\n"));
  EXPECT_TRUE(clean.clean);
  EXPECT_EQ(clean.merged_text, "A\nb\nc\nd\ne\nf\nG\n");
  EXPECT_EQ(clean.description, "semantic three-way merge: 0 auto-applied hunks");
  ASSERT_TRUE(clean.report.has_value());
  EXPECT_TRUE(clean.report->text_fallback);

  auto conflict = merge_file_three_way("notes.txt", base, std::string("a\nb\nX\nd\ne\nf\ng\n"),
                                       std::string("a\nb\nY\nd\ne\nf\ng\n"));
  EXPECT_FALSE(conflict.clean);
  // An unclean outcome has no merged text of its own; the text with the markers is found in the
  // report. A caller that reads the outcome's merged_text therefore cannot take a conflicted text
  // for a result.
  EXPECT_FALSE(conflict.merged_text.has_value());
  EXPECT_EQ(conflict.description, "semantic three-way merge: 1 manual hunks remain");
  ASSERT_TRUE(conflict.report.has_value());
  EXPECT_EQ(conflict.report->merged_text,
            "a\nb\n<<<<<<< ours\nX\n||||||| base\nc\n=======\nY\n>>>>>>> theirs\nd\ne\nf\ng\n");
  ASSERT_EQ(conflict.report->hunks.size(), 1u);
  const auto& hunk = conflict.report->hunks[0];
  EXPECT_EQ(hunk.hunk_class, HunkClass::overlap_modified);
  EXPECT_EQ(hunk.merged_line_start, 3u);
  EXPECT_EQ(hunk.merged_line_end, 9u);
}

// A line of the file that looks like a marker ("=======" in a plain-text
// rule or under a heading) does not move a conflict's cut: the merge is no
// clean one, and its text is never a mix of the sections.
TEST(ContentMerge, LinesThatLookLikeMarkersNeverMakeAConflictClean) {
  // The texts follow the argument order of merge_file_three_way: base, ours, theirs.
  struct Case {
    const char* name;
    const char* path;
    const char* base;
    const char* ours;
    const char* theirs;
  };
  // In the first two cases ours deletes the "=======" line together with text that theirs edits,
  // so the conflict's base section contains a line equal to a standard separator. In the third,
  // theirs brings in a line that starts like a closing marker.
  const Case cases[] = {
      {"a rule in plain text", "notes.txt", "item A\n=======\nitem B\n", "item A\n", "item A\n=======\nitem B2\n"},
      {"a heading's underline", "README.rst", "Title\n\nInstall\n=======\nrun make\n", "Title\n\nrun make\n",
       "Title\n\nInstall\n=======\nrun make install\n"},
      {"a line that starts like a block's end", "notes.txt", "A\n", "C\n", "A\n>>>>>>> x\nB\n"},
  };
  for (const auto& c : cases) {
    // The assertion is on clean alone, as the exact block is not the point here. On failure the
    // message prints the text that was wrongly taken as merged.
    auto merged = merge_file_three_way(c.path, std::string(c.base), std::string(c.ours), std::string(c.theirs));
    EXPECT_FALSE(merged.clean) << c.name << ": " << merged.merged_text.value_or("");
  }
}

// A file that holds whole conflict blocks of its own (a test fixture of a
// merge tool), where both sides add a different function at its end: the
// fixture is text nobody touched and stays byte for byte, whatever its
// sections hold, and the two additions merge.
TEST(ContentMerge, ConflictBlocksTheFileHoldsAreNeverTheMergesOwn) {
  struct Case {
    const char* name;
    const char* fixture;
  };
  // The sections are chosen so that a mistaken scan would show. Read as the merge's own blocks,
  // the first fixture would collapse to "same" and the second to "x = 2", changing the file, while
  // the third would stay as a manual hunk and make the merge unclean.
  const Case cases[] = {
      {"both sides alike", "<<<<<<< ours\nsame\n||||||| base\nold\n=======\nsame\n>>>>>>> theirs\n"},
      {"only theirs changed", "<<<<<<< ours\nx = 1\n||||||| base\nx = 1\n=======\nx = 2\n>>>>>>> theirs\n"},
      {"three different sections", "<<<<<<< ours\na\n||||||| base\nb\n=======\nc\n>>>>>>> theirs\n"},
      {"longer markers too",
       "<<<<<<<<< ours\na\n||||||||| base\nb\n=========\nc\n>>>>>>>>> theirs\n<<<<<<< ours\nsame\n||||||| base\n"
       "old\n=======\nsame\n>>>>>>> theirs\n"},
      {"line ends CRLF", "<<<<<<< ours\r\nsame\r\n||||||| base\r\nold\r\n=======\r\nsame\r\n>>>>>>> theirs\r\n"},
  };
  for (const auto& c : cases) {
    // The backslash after the opening quotes continues the Python string onto the next line, so
    // the fixture's first marker stands at the start of a line, where a scan could find it.
    const std::string base =
        std::string("SAMPLE = \"\"\"\\\n") + c.fixture + "\"\"\"\n\n\ndef test_a():\n    assert True\n";
    // Both functions are added at the same point, after the last line of the base. The additions
    // compete for one place, and the expected result holds both, ours first and theirs second.
    const std::string added_b = "\n\ndef test_b():\n    assert True\n";
    const std::string added_c = "\n\ndef test_c():\n    assert True\n";
    const auto out = merge_file_three_way("tests/test_merge.py", base, base + added_b, base + added_c);
    EXPECT_TRUE(out.clean) << c.name << ": " << (out.report ? out.report->merged_text : out.description);
    EXPECT_EQ(out.merged_text, base + added_b + added_c) << c.name;
  }
}

// A conflict beside such lines is marked with markers longer than any of
// them, so the user (and the check of a hand merge) tells the merge's
// markers from the file's; without such lines the markers are the usual.
TEST(ContentMerge, AConflictBesideMarkerLinesIsMarkedWithLongerMarkers) {
  const std::string fixture = "<<<<<<< ours\na\n||||||| base\nb\n=======\nc\n>>>>>>> theirs\n";
  // These four lines are the same in every version and keep the real conflict on "key" apart from
  // the fixture's closing marker.
  const std::string tail = "one\ntwo\nthree\nfour\n";
  const auto out = merge_file_three_way("notes.txt", fixture + tail + "key = 1\n", fixture + tail + "key = 2\n",
                                        fixture + tail + "key = 3\n");
  ASSERT_FALSE(out.clean);
  ASSERT_TRUE(out.report.has_value());
  // The fixture's longest marker run is seven characters, so the merge writes eight. The fixture
  // comes out with its own seven-character markers untouched, and only the "key" line is in a
  // conflict block.
  EXPECT_EQ(out.report->merged_text, fixture + tail +
                                         "<<<<<<<< ours\nkey = 2\n|||||||| base\nkey = 1\n========\nkey = 3\n"
                                         ">>>>>>>> theirs\n");
  ASSERT_EQ(out.report->hunks.size(), 1u);
  EXPECT_EQ(out.report->hunks[0].merged_line_start, 12u);
  EXPECT_EQ(out.report->hunks[0].merged_line_end, 18u);
}

// The sections are listed as they stand in a conflict block, ours, base, theirs, while the merge
// functions take the base first. A merged text is given just for the blocks that are resolved
// automatically.
struct BlockCase {
  const char* name;
  const char* ours;
  const char* base;
  const char* theirs;
  HunkClass hunk_class;
  const char* description;
  ResolutionState state;
  Opt merged;  // the text put in, when applied
};

class BlockClasses : public ::testing::TestWithParam<BlockCase> {};

// The conflict text is built by hand, so the classification is tested without depending on where a
// line merge would place its blocks. No language is passed, which is why each report is expected
// to be a text fallback.
TEST_P(BlockClasses, ClassifyAndResolve) {
  const auto& c = GetParam();
  // Each section must be empty or end with a line end; otherwise the marker after it would not
  // start a line and the scan would not see it.
  const std::string conflicted = std::string("head\n<<<<<<< ours\n") + c.ours + "||||||| base\n" + c.base +
                                 "=======\n" + c.theirs + ">>>>>>> theirs\ntail\n";
  const std::string base = std::string("head\n") + c.base + "tail\n";
  const std::string ours = std::string("head\n") + c.ours + "tail\n";
  const std::string theirs = std::string("head\n") + c.theirs + "tail\n";
  // The marker size has to agree with the seven-character markers written above, because the scan
  // looks for markers of exactly the size it is given.
  const auto report = resolve_conflict_blocks("f.txt", std::nullopt, base, ours, theirs, conflicted,
                                              kStandardMarkerSize);
  ASSERT_EQ(report.hunks.size(), 1u);
  EXPECT_EQ(report.hunks[0].hunk_class, c.hunk_class);
  EXPECT_EQ(report.hunks[0].description, c.description);
  EXPECT_EQ(report.hunks[0].resolution.state, c.state);
  EXPECT_TRUE(report.text_fallback);
  // Only an applied resolution makes the report clean. A suggested one counts as open, like a
  // manual one, and leaves the conflict text unchanged.
  EXPECT_EQ(report.clean, c.state == ResolutionState::applied);
  if (c.merged) {
    EXPECT_EQ(report.merged_text, "head\n" + *c.merged + "tail\n");
  } else {
    EXPECT_EQ(report.merged_text, conflicted);
  }
}

// The last two rows differ in the base section alone. With an empty base both sides purely added
// text, so a resolution can be suggested; with "b" in the base both replaced the same line, and
// the choice is left to a person.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockClasses,
    ::testing::Values(
        BlockCase{"Identical", "x\n", "b\n", "x\n", HunkClass::identical, "both sides made the same edit",
                  ResolutionState::applied, "x\n"},
        BlockCase{"OursMatchesBase", "b\n", "b\n", "t\n", HunkClass::disjoint_subtree,
                  "only theirs changed; ours matches base", ResolutionState::applied, "t\n"},
        // Without syntax a change of white space cannot be told harmless:
        // taking the other side would drop it.
        BlockCase{"OursIndentedWithoutSyntax", "  b\n", "b\n", "t\n", HunkClass::overlap_modified,
                  "ours changed white space that may matter; the other side changed the same region",
                  ResolutionState::manual, {}},
        BlockCase{"OursReformattedWithoutSyntax", "f(a,\n  b)\n", "f(a, b)\n", "g(a, b)\n", HunkClass::overlap_modified,
                  "ours changed white space that may matter; the other side changed the same region",
                  ResolutionState::manual, {}},
        BlockCase{"OverlapAdditive", "one\n", "", "two\n", HunkClass::overlap_additive,
                  "both sides added different content at the same location", ResolutionState::suggested, {}},
        BlockCase{"OverlapModified", "one\n", "b\n", "two\n", HunkClass::overlap_modified,
                  "both sides modified the same region differently", ResolutionState::manual, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConflictBlocks, MarkersScanAndBraceNodeKinds) {
  // Only a whole marker line counts, with either line end.
  EXPECT_EQ(find_next_conflict_marker("ab\n<<<<<<< ours", 0, "<<<<<<< ours"), 3u);
  // The result is a zero-based byte offset. The first line merely resembles the marker, and its
  // nine characters plus the two-byte line end put the match at 11.
  EXPECT_EQ(find_next_conflict_marker("<<<<<<< x\r\n<<<<<<< ours\r\n", 0, "<<<<<<< ours"), 11u);
  // The next three texts yield no match for different reasons: a character follows the label, a
  // character precedes the marker, and the text is shorter than the marker itself.
  EXPECT_EQ(find_next_conflict_marker("<<<<<<< oursx\n", 0, "<<<<<<< ours"), std::nullopt);
  EXPECT_EQ(find_next_conflict_marker("a<<<<<<< ours", 0, "<<<<<<< ours"), std::nullopt);
  EXPECT_EQ(find_next_conflict_marker("<<<<<<", 0, "<<<<<<< ours"), std::nullopt);
  // Two blocks with the same base section each get their own occurrence,
  // and the brace scan names the enclosing block.
  const std::string base = "fn a() {\n  x\n}\nfn b() {\n  x\n}\n";
  // Both blocks have the base section "  x", which occurs twice in the base. The second block must
  // be matched to the later occurrence, or both hunks would be named after "fn a()".
  const std::string conflicted =
      "fn a() {\n<<<<<<< ours\n  1\n||||||| base\n  x\n=======\n  2\n>>>>>>> theirs\n}\nfn b() {\n<<<<<<< ours\n  3\n"
      "||||||| base\n  x\n=======\n  4\n>>>>>>> theirs\n}\n";
  // Ours and theirs are passed empty, so the names of the enclosing functions cannot come from
  // them. The file has no known language either, which leaves the braces as the source of the
  // name.
  const auto report = resolve_conflict_blocks("f.unknown", std::nullopt, base, "", "", conflicted,
                                              kStandardMarkerSize);
  ASSERT_EQ(report.hunks.size(), 2u);
  EXPECT_EQ(report.hunks[0].node_kind, "fn a()");
  EXPECT_EQ(report.hunks[1].node_kind, "fn b()");
  EXPECT_EQ(report.merged_text, conflicted);
  // An incomplete block ends the scan.
  const auto partial = resolve_conflict_blocks("f", std::nullopt, "", "", "", "<<<<<<< ours\nx\n=======\n",
                                               kStandardMarkerSize);
  // The text has no base marker and no closing marker, so no hunk is recorded, and clean says just
  // that no hunk is open. A caller that knows the line merge failed must keep that knowledge
  // itself, as the AstMerge test of unclean merges below requires.
  EXPECT_TRUE(partial.hunks.empty());
  EXPECT_TRUE(partial.clean);
}

// The markers are one longer than the longest run of one marker character
// that begins a line of any version, seven or more long; seven otherwise.
TEST(ConflictBlocks, MarkerSizeOutgrowsTheVersionsMarkerLikeLines) {
  struct Case {
    const char* name;
    const char* base;
    const char* ours;
    const char* theirs;
    std::size_t size;
  };
  // A run counts from the start of a line and ends where the character changes: "<<<<===" is a run
  // of four, below seven, so the size stays at seven. In the row with several versions the runs
  // are 7, 9 and 8 long, and the longest gives 9 + 1 = 10.
  const Case cases[] = {
      {"no marker-like line", "a\nb\n", "a\n", "b\n", 7},
      {"runs shorter than seven", "<<<<<< x\n======\n", "||||||\n", ">>>>>>\n", 7},
      {"a run not at a line's start", "a <<<<<<<<<<\n", " =========\n", "x\n", 7},
      {"runs of mixed characters", "<<<<===\n", "=>>>>>>\n", "", 7},
      {"a standard marker line in the base", "<<<<<<< ours\n", "", "", 8},
      {"a heading's underline in theirs", "", "", "Title\n==========\n", 11},
      {"the longest of the versions counts", "|||||||\n", ">>>>>>>>>\n", "========\n", 10},
      {"a last line without a line end", "a\n", "a\n=======", "a\n", 8},
      {"CRLF line ends", "a\r\n>>>>>>>>\r\n", "", "", 9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conflict_marker_size(c.base, c.ours, c.theirs), c.size) << c.name;
  }
  // The size sets the length of the character run; the labels stay the same and the separator has
  // none. The lines come without line ends.
  const auto lines = conflict_marker_lines(8);
  EXPECT_EQ(lines.ours, "<<<<<<<< ours");
  EXPECT_EQ(lines.base, "|||||||| base");
  EXPECT_EQ(lines.separator, "========");
  EXPECT_EQ(lines.theirs, ">>>>>>>> theirs");
  // The whole-file block takes the versions' markers too.
  EXPECT_EQ(whole_file_conflict_block("a\n", "b\n", "c\n"),
            "<<<<<<< ours\nb\n||||||| base\na\n=======\nc\n>>>>>>> theirs\n");
  // The base's own seven-character line raises the markers to eight. Theirs has no final line end,
  // so one is added; without it the closing marker would be joined to "c".
  EXPECT_EQ(whole_file_conflict_block("=======\n", "b\n", "c"),
            "<<<<<<<< ours\nb\n|||||||| base\n=======\n========\nc\n>>>>>>>> theirs\n");
  // Markers longer than the line merge writes: a conflict is the whole file
  // in one block, and a clean merge is the line merge's.
  const std::string rule(70000, '=');
  // The shared first line is a run of 70000 characters, so the markers would need 70001. The
  // conflict is on the second line alone, yet the expected text puts the unchanged rule line
  // inside the block as well, once per version.
  const auto wide = text_merge_three_way(rule + "\na\n", rule + "\nb\n", rule + "\nc\n");
  EXPECT_FALSE(wide.clean);
  EXPECT_EQ(wide.marker_size, 70001u);
  EXPECT_EQ(wide.text, whole_file_conflict_block(rule + "\na\n", rule + "\nb\n", rule + "\nc\n"));
  // Here the sides edit different lines with three unchanged lines between them. No marker has to
  // be written, so the long rule line does not matter and both edits are kept.
  const auto apart =
      text_merge_three_way(rule + "\na\nx\ny\nz\nb\n", rule + "\nA\nx\ny\nz\nb\n", rule + "\na\nx\ny\nz\nB\n");
  EXPECT_TRUE(apart.clean);
  EXPECT_EQ(apart.text, rule + "\nA\nx\ny\nz\nB\n");
}

// The scan reads only markers of the merge's length: a block of the usual
// length in the file's text is text.
TEST(ConflictBlocks, TheScanReadsMarkersOfTheMergesLengthOnly) {
  const std::string fixture = "<<<<<<< ours\nsame\n||||||| base\nold\n=======\nsame\n>>>>>>> theirs\n";
  const std::string base = fixture + "b\n";
  const std::string ours = fixture + "o\n";
  const std::string theirs = fixture + "t\n";
  // The fixture is the same in all versions, and just the last line differs. The run of seven in
  // the fixture makes the marker size eight, which must be handed on to the scan below together
  // with the text.
  const auto merged = text_merge_three_way(base, ours, theirs);
  ASSERT_FALSE(merged.clean);
  EXPECT_EQ(merged.marker_size, 8u);
  EXPECT_EQ(merged.text, fixture + "<<<<<<<< ours\no\n|||||||| base\nb\n========\nt\n>>>>>>>> theirs\n");
  const auto report =
      resolve_conflict_blocks("f.txt", std::nullopt, base, ours, theirs, merged.text, merged.marker_size);
  ASSERT_EQ(report.hunks.size(), 1u);
  EXPECT_EQ(report.hunks[0].hunk_class, HunkClass::overlap_modified);
  EXPECT_EQ(report.hunks[0].base_text, "b\n");
  EXPECT_EQ(report.hunks[0].merged_line_start, 8u);
  EXPECT_FALSE(report.clean);
  EXPECT_EQ(report.merged_text, merged.text);
}

// A line merge marked unclean whose text holds no conflict block (a library
// that gave up without marking where) is no clean merge: the whole file is
// left to a person.
TEST(AstMerge, AnUncleanLineMergeWithoutABlockIsAWholeFileConflict) {
  const std::string base = "a\nb\n", ours = "a\nB\n", theirs = "A\nb\n";
  // Neither text gives the block scan a complete block to record, so judged by hunks alone both
  // would look settled. The first even reads like a correct merge of the two edits, and the false
  // flag from the line merge must still win.
  for (const auto& [name, text] : {std::pair<const char*, std::string>{"no marker", "A\nB\n"},
                                   {"an incomplete block", "<<<<<<< ours\nA\n=======\nB\n"}}) {
    const TextMergeResult merged{text, false, kStandardMarkerSize};
    const auto report =
        resolve_line_merge_conflicts("notes.txt", std::nullopt, true, base, ours, theirs, merged, nullptr);
    EXPECT_FALSE(report.clean) << name;
    EXPECT_EQ(report.merged_text, whole_file_conflict_block(base, ours, theirs)) << name;
    // The whole-file block counts as one manual hunk, so a caller that lists the open hunks has
    // something to show for the conflict.
    ASSERT_EQ(report.hunks.size(), 1u) << name;
    EXPECT_EQ(report.hunks[0].resolution.state, ResolutionState::manual) << name;
  }
}

TEST(AstMerge, IdenticalEditsAndLanguageWithoutGrammar) {
  // The function is called directly because merge_file_three_way would settle equal sides earlier,
  // as converged, and give no report. Here the agreement is reported as a hunk covering the file's
  // single line, and it does not count as a text fallback.
  auto same = synthesize_ast_merge("a.py", "x = 1\n", "x = 2\n", "x = 2\n");
  ASSERT_EQ(same.hunks.size(), 1u);
  EXPECT_EQ(same.hunks[0].description, "both sides made the same edit");
  EXPECT_EQ(same.hunks[0].merged_line_end, 1u);
  EXPECT_FALSE(same.text_fallback);
  // An empty string is a file that exists and is empty. Ours therefore equals the base, and the
  // added line is a change by theirs rather than an added file.
  auto added = synthesize_ast_merge("a.py", "", "", "y = 1\n");
  ASSERT_EQ(added.hunks.size(), 1u);
  EXPECT_EQ(added.hunks[0].description, "only theirs changed; ours matches base");
  // The extension has no grammar, so the line merge does the work. One side adds a line after "a"
  // and the other before it, which gives no conflict.
  auto plain = synthesize_ast_merge("notes.unknownext", "a\n", "a\nb\n", "c\na\n");
  EXPECT_TRUE(plain.clean);
  EXPECT_TRUE(plain.text_fallback);
}

TEST(AstMerge, MoveOnOneSideAndEditOnTheOtherLayersCleanly) {
  const std::string base = "def f():\n    return 1\n\n\ndef g():\n    return 2\n\n\ndef h():\n    return 3\n";
  const std::string moved = "def g():\n    return 2\n\n\ndef h():\n    return 3\n\n\ndef f():\n    return 1\n";
  const std::string edited = "def f():\n    return 10\n\n\ndef g():\n    return 2\n\n\ndef h():\n    return 3\n";
  // Ours edits f where it stands and theirs moves it to the end. By lines, this is a deletion
  // against an edit at the top of the file, which syntax has to settle by matching the moved
  // function to its original.
  const auto out = merge_file_three_way("m.py", base, edited, moved);
  ASSERT_TRUE(out.clean) << out.description;
  // The function appears once, at its new place, with the edited "return 10". A copy left at the
  // top, or the old "return 1" at the end, would lose one side's work.
  EXPECT_EQ(out.merged_text, "def g():\n    return 2\n\n\ndef h():\n    return 3\n\n\ndef f():\n    return 10\n");
  ASSERT_TRUE(out.report.has_value());
  ASSERT_EQ(out.report->hunks.size(), 1u);
  EXPECT_EQ(out.report->hunks[0].hunk_class, HunkClass::move_plus_edit);
  EXPECT_EQ(out.report->hunks[0].description,
            "theirs made a structural move; ours edited the content - AST synthesis layered both cleanly");
  EXPECT_EQ(out.description, "semantic three-way merge: 1 auto-applied hunks");
}

TEST(MergeRecords, FileMergeDtoKeysAndHunkMapping) {
  const std::string base = "a\nb\nc\n";
  const auto outcome = merge_file_three_way("notes.txt", base, std::string("a\nX\nc\n"), std::string("a\nY\nc\n"));
  FileMergeDto dto;
  dto.path = "notes.txt";
  dto.description = outcome.description;
  // The engine, language and hunks are derived from the outcome as a group, while the description
  // and the structural case are copied directly.
  auto fields = engine_fields(outcome);
  dto.engine = fields.engine;
  dto.language = fields.language;
  dto.hunks = fields.hunks;
  dto.structural_case = outcome.structural_case;
  const std::string json = records::to_json(dto);
  // The text up to the "hunks" key is compared as a whole, which fixes the names and the order of
  // the leading keys. A missing language must be written as null and not left out.
  EXPECT_EQ(json.substr(0, json.find("\"hunks\"")),
            R"({"path":"notes.txt","clean":false,"description":"semantic three-way merge: 1 manual hunks remain",)"
            R"("engine":"text-fallback","language":null,)");
  // The rest is searched in pieces because the hunk's content lies in between. The enum value
  // overlap_modified is written with a hyphen, and the structural case is null because a content
  // merge decided the file.
  EXPECT_NE(json.find(R"("class":"overlap-modified","resolution":"manual")"), std::string::npos);
  EXPECT_NE(json.find(R"("proposedText":null)"), std::string::npos);
  EXPECT_NE(json.find(R"("baseOursDiff":null,"baseTheirsDiff":null,"structuralCase":null})"), std::string::npos);
}

}  // namespace
}  // namespace quaverlin::semantic_merge

namespace quaverlin::semantic_merge {
namespace {

// Ours removes the whole function while theirs changes one line inside it. Neither text can hold
// both intentions, so the hunk is left manual, and the syntax serves to name what was deleted
// rather than to resolve it.
TEST(ConflictBlocksWithSyntax, DeletedFunctionAgainstAnEditInsideItIsAContradiction) {
  const std::string base = "def keep():\n    return 0\n\n\ndef gone():\n    x = 1\n    return x\n";
  const std::string ours = "def keep():\n    return 0\n";
  const std::string theirs = "def keep():\n    return 0\n\n\ndef gone():\n    x = 2\n    return x\n";
  const auto out = merge_file_three_way("m.py", base, ours, theirs);
  ASSERT_FALSE(out.clean);
  ASSERT_TRUE(out.report.has_value());
  ASSERT_EQ(out.report->hunks.size(), 1u);
  const auto& hunk = out.report->hunks[0];
  EXPECT_EQ(hunk.hunk_class, HunkClass::structural_contradiction) << hunk.description;
  EXPECT_EQ(hunk.description, "ours deleted the enclosing function_definition; the other side modified it");
  EXPECT_EQ(hunk.resolution.state, ResolutionState::manual);
  // An unclean merge is not by itself a text fallback: the grammar was used for the classification
  // here.
  EXPECT_FALSE(out.report->text_fallback);
  ASSERT_TRUE(hunk.node_kind.has_value());
  // The name joins the syntax node's kind and the start of its source text. The check on the line
  // above must stop the test first when there is no name, since the value is dereferenced here.
  EXPECT_TRUE(hunk.node_kind->starts_with("function_definition: def gone():")) << *hunk.node_kind;
}

}  // namespace
}  // namespace quaverlin::semantic_merge

namespace quaverlin::semantic_merge {
namespace {

TEST(ConflictBlocksWithSyntax, WrappingOnOneSideAndAnEditOnTheOtherLayersCleanly) {
  const std::string base = "def f(items):\n    total = 0\n    return total\n";
  const std::string wrapped = "def f(items):\n    if items:\n        total = 0\n        return total\n    return None\n";
  const std::string edited = "def f(items):\n    total = 1\n    return total\n";
  // The edited text is passed as ours and the wrapped one as theirs, which is why the description
  // credits theirs with the wrapping.
  const auto out = merge_file_three_way("w.py", base, edited, wrapped);
  ASSERT_TRUE(out.report.has_value());
  ASSERT_TRUE(out.clean) << out.report->merged_text;
  ASSERT_EQ(out.report->hunks.size(), 1u);
  EXPECT_EQ(out.report->hunks[0].hunk_class, HunkClass::scaffold_plus_content);
  EXPECT_EQ(out.report->hunks[0].description,
            "theirs made a wrapping change; ours edited the content - AST synthesis layered both cleanly");
  // The edit was made at an indentation of four spaces and has to land inside the new "if" at
  // eight. Copying ours' line unchanged would break the Python block.
  EXPECT_EQ(out.merged_text, "def f(items):\n    if items:\n        total = 1\n        return total\n    return None\n");
}

// A side that keeps a statement in place and repeats it in new code gives
// the base's statement two places: the other side's edit of it is never
// put on the copy alone, the original left as it was.
TEST(ConflictBlocksWithSyntax, AnEditOfAStatementTheOtherSideRepeatedIsNotPutOnTheCopy) {
  const std::string base = "function handle(req) {\n  check(req, 1);\n  return run(req);\n}\n";
  const std::string repeated =
      "function handle(req) {\n  check(req, 1);\n  if (req.retry) {\n    check(req, 1);\n    return run(req);\n  }\n"
      "  return null;\n}\n";
  const std::string edited = "function handle(req) {\n  check(req, 2);\n  return run(req);\n}\n";
  // Both orders are tried, so the rule cannot hold for just one side.
  for (const bool repeated_is_ours : {true, false}) {
    const auto out = repeated_is_ours ? merge_file_three_way("handle.js", base, repeated, edited)
                                      : merge_file_three_way("handle.js", base, edited, repeated);
    // A conflict is an acceptable answer, as nothing is lost by asking a person. The condition
    // below applies when the merge claims to be clean.
    if (!out.clean) continue;
    ASSERT_TRUE(out.merged_text.has_value());
    // The first call, which the other side kept in place, must carry the edited argument 2. The
    // prefix ends there, so the test leaves open whether the repeated call is changed too.
    EXPECT_TRUE(out.merged_text->starts_with("function handle(req) {\n  check(req, 2);\n"))
        << repeated_is_ours << "\n" << *out.merged_text;
  }
}

}  // namespace
}  // namespace quaverlin::semantic_merge

namespace quaverlin::semantic_merge {
namespace {

// Where the grammar shows that a side changed white space only between
// tokens, the other side's edit is taken: also next to a string whose own
// spaces would count.
TEST(ConflictBlocksWithSyntax, ReformatBetweenTokensTakesTheOtherSidesEdit) {
  // The first case splits a C call over two lines. The second removes the space between a comma
  // and an R string that itself begins with two spaces: the space outside the string is
  // formatting, while those inside are content.
  for (const auto& [path, base, ours, theirs] : std::vector<std::array<std::string, 4>>{
           {"r.c", "int f(void) {\n  return g(a, b);\n}\n", "int f(void) {\n  return g(a,\n           b);\n}\n",
            "int f(void) {\n  return h(a, b);\n}\n"},
           {"m.r", "msg <- paste0(a, \"  \\n\")\n", "msg <- paste0(a,\"  \\n\")\n", "msg <- paste0(b, \"  \\n\")\n"}}) {
    const auto out = merge_file_three_way(path, base, ours, theirs);
    ASSERT_TRUE(out.report.has_value()) << path;
    ASSERT_TRUE(out.clean) << out.report->merged_text;
    ASSERT_EQ(out.report->hunks.size(), 1u) << path;
    EXPECT_EQ(out.report->hunks[0].hunk_class, HunkClass::reformat_plus_edit) << path;
    EXPECT_EQ(out.report->hunks[0].description, "ours reformatted; theirs has logic change") << path;
    // Theirs is taken whole, so ours' reformatting is given up in favour of the logic change and
    // not combined with it.
    EXPECT_EQ(out.merged_text, theirs) << path;
  }
}

}  // namespace
}  // namespace quaverlin::semantic_merge

namespace quaverlin::semantic_merge {
namespace {

// Once the parse's time is up the trees are read no more: a reformat the
// syntax would show harmless is left to a person.
TEST(ConflictBlocksWithSyntax, PastTheParsesTimeBlocksAreLeftToAPerson) {
  const std::string base = "int f(void) {\n  return g(a, b);\n}\n";
  const std::string ours = "int f(void) {\n  return g(a,\n           b);\n}\n";
  const std::string theirs = "int f(void) {\n  return h(a, b);\n}\n";
  const auto conflicted = text_merge_three_way(base, ours, theirs);
  ASSERT_FALSE(conflicted.clean);
  auto parse = parse_three_way("c", base, ours, theirs);
  ASSERT_TRUE(parse);
  // The first call shows that the inputs can be resolved with syntax. The second uses the same
  // texts and the same parse, so the deadline is the one thing that can explain a different
  // result.
  const auto in_time = resolve_conflict_blocks("r.c", "c", base, ours, theirs, conflicted.text,
                                               conflicted.marker_size, &*parse);
  ASSERT_EQ(in_time.hunks.size(), 1u);
  EXPECT_EQ(in_time.hunks[0].hunk_class, HunkClass::reformat_plus_edit);
  // A deadline one second in the past stands for an expired parse, so the test need not wait or
  // depend on the machine's speed.
  parse->deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  const auto late = resolve_conflict_blocks("r.c", "c", base, ours, theirs, conflicted.text,
                                            conflicted.marker_size, &*parse);
  ASSERT_EQ(late.hunks.size(), 1u);
  // The class is the one the same kind of reformat gets without syntax in the BlockClasses table,
  // and the conflict text is returned unchanged.
  EXPECT_EQ(late.hunks[0].hunk_class, HunkClass::overlap_modified);
  EXPECT_FALSE(late.clean);
  EXPECT_EQ(late.merged_text, conflicted.text);
}

// Ours moved the function away, so its section of the block is empty:
// proposing it would delete theirs' edit. The block is left to a person.
TEST(ConflictBlocksWithSyntax, MovePlusEditBlockProposesNoOneSidedText) {
  const std::string base = "def f():\n    return 1\n\n\ndef g():\n    return 2\n\n\ndef h():\n    return 3\n";
  const std::string ours = "def g():\n    return 2\n\n\ndef h():\n    return 3\n\n\ndef f():\n    return 1\n";
  // Theirs adds a call and changes the return value, so its edit of the moved function is larger
  // than the one-line edit in the AstMerge test that layers cleanly.
  const std::string theirs = "def f():\n    log()\n    return 10\n\n\ndef g():\n    return 2\n\n\ndef h():\n    return 3\n";
  const auto out = merge_file_three_way("m.py", base, ours, theirs);
  ASSERT_FALSE(out.clean);
  ASSERT_TRUE(out.report.has_value());
  ASSERT_FALSE(out.report->hunks.empty());
  const auto& hunk = out.report->hunks[0];
  EXPECT_EQ(hunk.hunk_class, HunkClass::move_plus_edit) << hunk.description;
  EXPECT_EQ(hunk.resolution.state, ResolutionState::manual);
  // Move plus edit is also the class of the cleanly layered merge, so the class alone does not
  // tell whether a text was found. A caller has to look at the resolution's state and at whether
  // it holds a text.
  EXPECT_FALSE(hunk.resolution.text.has_value());
}

}  // namespace
}  // namespace quaverlin::semantic_merge
