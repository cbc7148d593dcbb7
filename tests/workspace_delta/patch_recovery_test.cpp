/*
 * Covers two ways of changing a text: applying a unified diff, and replaying AST edits when the
 * diff no longer fits. The diff is parsed and tried first; edits are consulted only if it is well
 * formed but finds no place, and then the source is parsed by a grammar chosen from the path's
 * extension. Outcomes tell which way was taken, and a failed call yields no text at all. Most
 * cases are tables of small Python or Rust sources with the exact text expected afterwards.
 */
#include "workspace_delta/patch_recovery.hpp"

#include <gtest/gtest.h>

#include "workspace_delta/text_patch.hpp"

namespace quaverlin::workspace_delta {
namespace {

using Ops = std::optional<std::vector<AstEditOp>>;

// The braces fill AstEditOp by position: kind, node type, old range, new range, description, old
// text, new text, anchor. The range given here lands in the new range, and the helpers below leave
// out trailing members, which then take their defaults.
AstEditOp insert(std::string text, AstNodeAnchor anchor, std::optional<AstRange> range = std::nullopt) {
  return {AstEditKind::insert, "x", std::nullopt, range, "", std::nullopt, std::move(text), std::move(anchor)};
}
AstEditOp remove(std::string node_type, std::string old_text) {
  return {AstEditKind::remove, std::move(node_type), std::nullopt, std::nullopt, "", std::move(old_text)};
}
AstEditOp update(std::string node_type, std::string old_text, std::string new_text) {
  return {AstEditKind::update, std::move(node_type), std::nullopt, std::nullopt, "", std::move(old_text),
          std::move(new_text)};
}
AstEditOp move(std::string node_type, std::string old_text, AstNodeAnchor anchor) {
  return {AstEditKind::move, std::move(node_type), std::nullopt, std::nullopt, "", std::move(old_text), std::nullopt,
          std::move(anchor)};
}

// A patch whose context no longer matches anything, so the edits decide.
constexpr std::string_view kStalePatch = "@@ -1 +1 @@\n-no such line\n+replacement\n";

// Each statement and function occurs once, so a text can name a single node. The indentation and
// blank lines matter, since the expected results show what an edit leaves behind.
constexpr std::string_view kPython = "def f():\n    x = 1\n    y = 2\n\n\ndef g():\n    return 3\n";

TEST(TextPatch, HunksApplyExactlyNearTheirLineAndNeverTwiceOnTheSameLines) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view patch;
    // None means that the patch parses but finds no place; patches that do not parse are tried in
    // the second loop.
    std::optional<std::string_view> result;
  };
  const Case cases[] = {
      {"at its line", "a\nb\nc\n", "--- a/f\n+++ b/f\n@@ -2 +2 @@\n-b\n+B\n", "a\nB\nc\n"},
      {"moved down", "0\n1\n2\na\nb\nc\n", "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n", "0\n1\n2\na\nB\nc\n"},
      {"moved up", "a\nb\nc\n", "@@ -5,2 +5,2 @@\n b\n-c\n+C\n", "a\nb\nC\n"},
      {"one character differs", "a\nb\nc\n", "@@ -2 +2 @@\n-B\n+x\n", std::nullopt},
      {"trailing space differs", "a\nb \nc\n", "@@ -2 +2 @@\n-b\n+x\n", std::nullopt},
      {"line ending differs", "a\r\nb\r\n", "@@ -2 +2 @@\n-b\n+x\n", std::nullopt},
      {"crlf kept", "a\r\nb\r\n", "@@ -2 +2 @@\n-b\r\n+x\r\n", "a\r\nx\r\n"},
      {"whole file from nothing", "", "@@ -0,0 +1,2 @@\n+hello\n+world\n", "hello\nworld\n"},
      {"no final newline", "a\nb", "@@ -2 +2 @@\n-b\n\\ No newline at end of file\n+c\n", "a\nc\n"},
      {"two hunks", "1\n2\n3\n4\n5\n6\n", "@@ -1 +1,2 @@\n-1\n+one\n+uno\n@@ -6 +7 @@\n-6\n+six\n",
       "one\nuno\n2\n3\n4\n5\nsix\n"},
      {"written lines are not matched again", "x\ny\n", "@@ -1 +1 @@\n-x\n+y\n@@ -1 +1 @@\n-y\n+z\n", "y\nz\n"},
      {"empty patch", "keep\n", "", "keep\n"},
  };
  for (const auto& c : cases) {
    auto patch = parse_text_patch(c.patch);
    ASSERT_TRUE(patch) << c.name;
    auto result = apply_text_patch(c.text, *patch);
    EXPECT_EQ(result, c.result) << c.name;
  }
  // A hunk's counts must agree with its body: one row lacks the promised new line, another has one
  // too many. The others have no header, an unknown line prefix, a malformed header, and a line
  // number of twenty digits that does not fit in 64 bits.
  for (std::string_view bad : {"hello\n", "@@ -1 +1 @@\n-a\n", "@@ -1 +1 @@\n*a\n+b\n", "@@ bad @@\n",
                               "@@ -1 +1 @@\n-a\n+b\n+c\n", "@@ -99999999999999999999 +1 @@\n-a\n+b\n"}) {
    EXPECT_FALSE(parse_text_patch(bad)) << bad;
  }
}

TEST(PatchRecovery, ThePatchDecidesFirstAndItsFormComesBeforeAnyEdit) {
  // This edit has no node to act on, so replaying it would fail; a direct result shows that edits
  // are not looked at when the patch applies.
  const Ops unplaceable = std::vector<AstEditOp>{remove("identifier", "nowhere")};
  auto direct = apply_patch_with_recovery("a.py", "a = 1\n", "@@ -1 +1 @@\n-a = 1\n+a = 2\n", unplaceable);
  EXPECT_EQ(direct.outcome, PatchApplyOutcome::Direct);
  EXPECT_EQ(direct.text, "a = 2\n");

  // These edits would succeed by themselves, as the recovered case further down shows, so the
  // parse failure here proves that the patch's form is judged before them.
  const Ops placeable = std::vector<AstEditOp>{update("integer", "1", "2")};
  auto not_a_diff = apply_patch_with_recovery("a.py", "a = 1\n", "this is no diff", placeable);
  EXPECT_EQ(not_a_diff.outcome, PatchApplyOutcome::ParseFailed);
  EXPECT_FALSE(not_a_diff.text);

  auto recovered = apply_patch_with_recovery("a.py", "a = 1\n", kStalePatch, placeable);
  EXPECT_EQ(recovered.outcome, PatchApplyOutcome::AstOpsRecovered);
  EXPECT_EQ(recovered.text, "a = 2\n");

  // No list and an empty list differ. Without a list there is nothing to fall back on and the call
  // fails; an empty list counts as a replay with nothing to do and returns the text unchanged.
  auto no_ops = apply_patch_with_recovery("a.py", "a = 1\n", kStalePatch, std::nullopt);
  EXPECT_EQ(no_ops.outcome, PatchApplyOutcome::NoReference);
  auto empty_ops = apply_patch_with_recovery("a.py", "a = 1\n", kStalePatch, std::vector<AstEditOp>{});
  EXPECT_EQ(empty_ops.outcome, PatchApplyOutcome::AstOpsRecovered);
  EXPECT_EQ(empty_ops.text, "a = 1\n");
}

struct ReplayCase {
  std::string_view name;
  std::string_view path;
  std::string_view text;
  std::vector<AstEditOp> ops;
  std::optional<std::string_view> result;  // none: NoReference
};

// Edits find their node by kind and exact text, and one that matches no node or two nodes makes
// the whole replay fail, not just that edit. The exceptions are edits left out because another
// insert covers them, and updates that change nothing: 404 to 404 succeeds although the text holds
// no 404.
TEST(PatchRecovery, EditsReplayByNodeKindAndTextOrNotAtAll) {
  const AstNodeAnchor after_x{"after", "expression_statement", "x = 1"};
  const AstNodeAnchor after_g{"after", "function_definition", "def g():\n    return 3"};
  // Inserted text gets a line feed of its own and goes after the line feed that ends the anchor's
  // line. Two inserts after `a = 1` share offset 6, and the later one ends up in front. Removal
  // takes the node alone: moving `x = 1` leaves its indentation and line feed. In the Rust block
  // the insert goes just before `a();`, or right after the brace if the block is empty. An insert
  // whose anchor lies in another insert's text is dropped, so two that carry each other's anchors
  // both vanish and the text stays as it was.
  const ReplayCase cases[] = {
      {"no language for the extension", "notes.txt", "a = 1\n", {update("integer", "1", "2")}, std::nullopt},
      {"a syntax error anywhere", "a.py", "def (:\n", {update("integer", "1", "2")}, std::nullopt},
      {"update to the same text is no edit", "a.py", "a = 1\n", {update("integer", "404", "404")}, "a = 1\n"},
      {"delete of a text two nodes hold", "a.py", "a = 1\nb = 1\n", {remove("integer", "1")}, std::nullopt},
      {"delete of a text no node holds", "a.py", "a = 1\n", {remove("integer", "7")}, std::nullopt},
      {"a kind with a colon suffix matches", "a.py", kPython,
       {remove("function_definition:g", "def g():\n    return 3")}, "def f():\n    x = 1\n    y = 2\n\n\n\n"},
      {"a shorter kind does not", "a.py", kPython, {remove("function", "def g():\n    return 3")}, std::nullopt},
      {"insert after a node that ends a line", "a.py", kPython, {insert("    w = 0", after_x)},
       "def f():\n    x = 1\n    w = 0\n    y = 2\n\n\ndef g():\n    return 3\n"},
      {"insert at the end of a text without a final line feed", "a.py", "a = 1", {insert("b = 2", {"after", "expression_statement", "a = 1"})},
       "a = 1\nb = 2\n"},
      {"two inserts after one node: the later one lands first", "a.py", "a = 1\n",
       {insert("b = 2", {"after", "expression_statement", "a = 1"}), insert("c = 3", {"after", "expression_statement", "a = 1"})},
       "a = 1\nc = 3\nb = 2\n"},
      {"an unknown position", "a.py", "a = 1\n", {insert("b = 2", {"before", "expression_statement", "a = 1"})},
       std::nullopt},
      {"an anchor found twice", "a.py", "a = 1\na = 1\n", {insert("b = 2", {"after", "expression_statement", "a = 1"})},
       std::nullopt},
      {"an insert without an anchor", "a.py", "a = 1\n",
       {AstEditOp{AstEditKind::insert, "x", std::nullopt, std::nullopt, "", std::nullopt, "b", std::nullopt}},
       std::nullopt},
      {"move after another node", "a.py", kPython, {move("expression_statement", "x = 1", after_g)},
       "def f():\n    \n    y = 2\n\n\ndef g():\n    return 3\nx = 1\n"},
      {"move into itself", "a.py", kPython,
       {move("function_definition", "def g():\n    return 3", {"after", "return_statement", "return 3"})},
       std::nullopt},
      {"move to its own end", "a.py", kPython, {move("function_definition", "def g():\n    return 3", after_g)},
       std::nullopt},
      {"first child of a one-line block with a statement", "a.rs", "fn f() { a(); }\n",
       {insert("b();", {"first-child", "block", "{ a(); }"})}, "fn f() { b();\na(); }\n"},
      {"first child of an empty one-line block", "a.rs", "fn f() {}\n",
       {insert("b();", {"first-child", "block", "{}"})}, "fn f() {b();\n}\n"},
      {"an anchor another insert carries in its text is left out", "a.py", "a = 1\n",
       {insert("b = 2\nc = 3", {"after", "expression_statement", "a = 1"}),
        insert("d = 4", {"after", "expression_statement", "c = 3"})},
       "a = 1\nb = 2\nc = 3\n"},
      {"a range inside another insert's range is left out", "a.py", "a = 1\n",
       {insert("b = 2", {"after", "expression_statement", "a = 1"}, AstRange{0, 10}),
        insert("zzz", {"after", "expression_statement", "nowhere"}, AstRange{2, 5})},
       "a = 1\nb = 2\n"},
      {"edits that carry each other leave the text as it is", "a.py", "a = 1\n",
       {insert("x y", {"after", "expression_statement", "y"}), insert("y x", {"after", "expression_statement", "x"})},
       "a = 1\n"},
  };
  for (const auto& c : cases) {
    // Every row uses the stale patch, so its result comes from the edits alone.
    auto result = apply_patch_with_recovery(c.path, c.text, kStalePatch, c.ops);
    if (c.result) {
      EXPECT_EQ(result.outcome, PatchApplyOutcome::AstOpsRecovered) << c.name;
      EXPECT_EQ(result.text, std::string(*c.result)) << c.name;
    } else {
      EXPECT_EQ(result.outcome, PatchApplyOutcome::NoReference) << c.name;
      // A replay that stops at one edit must not hand out a partly edited text, so the missing
      // text is checked along with the outcome.
      EXPECT_FALSE(result.text) << c.name;
    }
  }
}

TEST(PatchRecovery, ADeleteAndAnInsertAtItsStartApplyOnlyInThatOrder) {
  // The block's first statement starts where "first-child" puts the insert.
  const AstNodeAnchor first{"first-child", "block", "x = 1\n    y = 2"};
  // Both edits meet at offset 13, the start of `x = 1`, which is 9 bytes for the first line plus 4
  // of indentation. With the delete listed first, `z = 0` and its line feed go in there, and the
  // line feed that followed the deleted statement stays behind as the blank line in the result.
  auto delete_first = apply_patch_with_recovery(
      "a.py", kPython, kStalePatch, std::vector<AstEditOp>{remove("expression_statement", "x = 1"), insert("z = 0", first)});
  EXPECT_EQ(delete_first.outcome, PatchApplyOutcome::AstOpsRecovered);
  EXPECT_EQ(delete_first.text, "def f():\n    z = 0\n\n    y = 2\n\n\ndef g():\n    return 3\n");
  auto insert_first = apply_patch_with_recovery(
      "a.py", kPython, kStalePatch, std::vector<AstEditOp>{insert("z = 0", first), remove("expression_statement", "x = 1")});
  // Swapping the two entries makes the same pair fail, so the order of the list carries meaning
  // and must be kept by whoever builds or stores it.
  EXPECT_EQ(insert_first.outcome, PatchApplyOutcome::NoReference);
}

TEST(PatchRecovery, FallbackPlaceIsAfterTheFirstLineFeedOrTheLeadingWord) {
  // Offsets are in bytes. In the first row the line feed is at 2, so the place is 3. Without a
  // line feed, the results lie one character past the leading ASCII letters: 0 + 1 for "{}", and 2
  // + 2 for "ab" followed by a two-byte character, which must not be split. "name" has nothing
  // after its letters, so the place stays at the end, 4.
  EXPECT_EQ(fallback_insertion_point("ab\ncd", 0, 5), 3u);
  EXPECT_EQ(fallback_insertion_point("{}", 0, 2), 1u);
  EXPECT_EQ(fallback_insertion_point("name", 0, 4), 4u);
  EXPECT_EQ(fallback_insertion_point("ab\xC3\xA9z", 0, 5), 4u);
}

// A damaged text on which TypeScript's error recovery runs for minutes (found
// by fuzzing): the edits are given up on, and the call returns.
TEST(PatchRecovery, ATextTheGrammarCannotParseInTimeLeavesTheEditsUnreplayed) {
  constexpr char kDamaged[] =
      "[{\"op\":\"Delete\",\"path\":Bone/two/<i\"content\":\"AAEC/w==\",\"ex\031\000;;;;;;;;;;;;;;;;;;;"
      ";;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;\000"
      "\000\000\000\000\000e\":true},\n      {\"op\":\"Modify\",\"path\000\000Q@\000\010\335',\"p\001"
      "\000\000\001\":\"@@ -1 +1 @)\\n-a\\n+b\\n\",\"unknown\":[1],\n       \"ast_ops\":[{\"kind\":\"up"
      "date\",\"node_type\":\"x\",\"description\":\"d\"}]},\024      [\"Delete\":\"Delete\"s\000\000"
      "\000th\":\"keep/ghostxt  {\"op\":\"Modi\"]Q  ]}t.txt\"}]";
  // The text contains zero bytes, so its length comes from the array's size less the terminator; a
  // view made from the pointer alone would end at the first zero.
  const std::string_view text(kDamaged, sizeof(kDamaged) - 1);
  // The patch is well formed but wants to remove a line `a` that the text does not have, so the
  // call has to go on to the edits and with them to the slow parse.
  const auto result =
      apply_patch_with_recovery("m.ts", text, "@@ -1 +1 @@\n-a\n+b\n", Ops{{update("x", "d", "e")}});
  // The check rules out a recovery without fixing which other outcome is reported; together with
  // the missing text it says that the edits had no effect.
  EXPECT_NE(result.outcome, PatchApplyOutcome::AstOpsRecovered);
  EXPECT_FALSE(result.text);
}

}  // namespace
}  // namespace quaverlin::workspace_delta
