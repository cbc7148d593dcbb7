// What a reviewer must see: a change of any token (an operator, a keyword),
// a changed or added line never shown as unchanged context, and a header
// that counts lines.

#include <gtest/gtest.h>

#include "semantic_diff/semantic_diff.hpp"
#include "semantic_diff/summary.hpp"
#include "semantic_diff/text_diff.hpp"

namespace quaverlin::semantic_diff {
namespace {

struct VisibleCase {
  const char* name;
  const char* path;
  const char* old_text;
  const char* new_text;
  std::uint32_t changed_new_line;  // 1-based
};

void PrintTo(const VisibleCase& c, std::ostream* os) { *os << c.name; }

class VisibleChange : public ::testing::TestWithParam<VisibleCase> {};

TEST_P(VisibleChange, IsShownOnItsLine) {
  const auto& c = GetParam();
  const auto d = compute_semantic_diff(c.path, c.old_text, c.new_text);
  ASSERT_EQ(d.diff_mode, "semantic");
  bool shown = false;
  for (const auto& row : d.aligned_lines) {
    if (row.new_line && row.new_line->line_num == c.changed_new_line) shown = row.kind != "context";
  }
  EXPECT_TRUE(shown) << format_semantic_diff_summary(d);
  EXPECT_EQ(format_semantic_diff_summary(d).find("No semantic changes detected"), std::string::npos);
  EXPECT_GE(d.additions, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, VisibleChange,
    ::testing::Values(
        VisibleCase{"PlusToMinus", "a.py", "def f(a, b):\n    x = a + b\n    return x\n",
                    "def f(a, b):\n    x = a - b\n    return x\n", 2},
        VisibleCase{"AndToOr", "a.js", "if (ready && valid) {\n  go();\n}\n", "if (ready || valid) {\n  go();\n}\n", 1},
        VisibleCase{"StrictEqualToNotEqual", "a.ts", "const same = left === right;\n",
                    "const same = left !== right;\n", 1},
        VisibleCase{"LessToLessOrEqual", "a.c", "int f(int a, int b) {\n  return a < b;\n}\n",
                    "int f(int a, int b) {\n  return a <= b;\n}\n", 2},
        VisibleCase{"LetToConst", "a.js", "function f() {\n  let total = compute_total(items);\n  return total;\n}\n",
                    "function f() {\n  const total = compute_total(items);\n  return total;\n}\n", 2},
        VisibleCase{"PublicToPrivate", "A.java", "class A {\n  public int count() { return 1; }\n}\n",
                    "class A {\n  private int count() { return 1; }\n}\n", 2},
        VisibleCase{"PlusAssignToMinusAssign", "a.rs", "fn f(mut total: i32, step: i32) -> i32 {\n    total += step;\n    total\n}\n",
                    "fn f(mut total: i32, step: i32) -> i32 {\n    total -= step;\n    total\n}\n", 2},
        VisibleCase{"AsyncRemoved", "a.js", "async function load(url) {\n  return fetch(url);\n}\n",
                    "function load(url) {\n  return fetch(url);\n}\n", 1}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Lines, VisibleChange,
    ::testing::Values(
        VisibleCase{"OperandAddedToAnAssignment", "a.py",
                    "def f(items):\n    s = 0\n    for i in items:\n        s += i.price\n    return s\n",
                    "def f(items):\n    s = 0\n    for i in items:\n        s += i.price * i.qty\n    return s\n", 4},
        VisibleCase{"StatementAddedOnTheSameLine", "a.go", "package p\n\nfunc A() { fmt.Println(1) }\n",
                    "package p\n\nfunc A() { fmt.Println(1); os.Exit(0) }\n", 3},
        VisibleCase{"DocCommentLineAdded", "a.js", "/** A. */\nfunction f(a) {\n  return a;\n}\n",
                    "/** A.\n * More. */\nfunction f(a) {\n  return a;\n}\n", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The header counts lines as a line diff does: one line out, one line in.
TEST(DiffHeader, CountsLinesNotNodes) {
  const auto d = compute_semantic_diff("a.py", "def f(items):\n    s = 0\n    for i in items:\n        s += i.price\n    return s\n",
                                       "def f(items):\n    s = 0\n    for i in items:\n        s += i.price * i.qty\n    return s\n");
  EXPECT_EQ(d.additions, 1u);
  EXPECT_EQ(d.deletions, 1u);
}

}  // namespace
}  // namespace quaverlin::semantic_diff

namespace quaverlin::semantic_diff {
namespace {

// Only a changed name is a rename; a description quotes one short line.
TEST(DiffOperations, ALiteralIsUpdatedAndItsTextCut) {
  const std::string long_old(5000, 'a'), long_new(5000, 'b');
  const auto literal = compute_semantic_diff("a.json", "{\n  \"name\": \"x\",\n  \"blob\": \"" + long_old + "\"\n}\n",
                                             "{\n  \"name\": \"x\",\n  \"blob\": \"" + long_new + "\"\n}\n");
  ASSERT_EQ(literal.operations.size(), 1u);
  EXPECT_EQ(literal.operations[0].kind, "update");
  EXPECT_LT(literal.operations[0].description.size(), 400u);
  const auto name = compute_semantic_diff("a.rs", "fn f() -> i32 {\n    let x = 1;\n    x + 2\n}\n",
                                          "fn f() -> i32 {\n    let y = 1;\n    y + 2\n}\n");
  ASSERT_FALSE(name.operations.empty());
  EXPECT_EQ(name.operations[0].kind, "rename");
  EXPECT_EQ(name.operations[0].description, "identifier 'x' changed to 'y'");
}

// A class renamed is the same class under another name: its name and its
// constructor's are renamed, and nothing is added, removed or moved.
TEST(DiffOperations, ARenamedClassIsRenamedNotReplaced) {
  const std::string old_text =
      "public class Foo {\n    private int x;\n    public Foo(int x) { this.x = x; }\n    public int get() { return x; }\n}\n";
  std::string new_text = old_text;
  for (auto at = new_text.find("Foo"); at != std::string::npos; at = new_text.find("Foo")) new_text.replace(at, 3, "Bar");
  const auto d = compute_semantic_diff("A.java", old_text, new_text);
  ASSERT_EQ(d.diff_mode, "semantic");
  std::vector<std::string> ops;
  for (const auto& op : d.operations) ops.push_back(op.kind + ": " + op.description);
  EXPECT_EQ(ops, (std::vector<std::string>{"rename: identifier 'Foo' changed to 'Bar'",
                                           "rename: identifier 'Foo' changed to 'Bar'"}));
  EXPECT_TRUE(d.moves.empty());
  std::string kinds;
  for (const auto& row : d.aligned_lines) kinds += row.kind[0];
  EXPECT_EQ(kinds, "mcmccc");
  EXPECT_EQ(d.additions, 2u);
  EXPECT_EQ(d.deletions, 2u);
}

// A moved block is said to keep its content only when none of its rows
// changed.
TEST(DiffSummary, AMovedBlockThatChangedIsNotCalledUnchanged) {
  const std::string a = "def a():\n    return 1\n\n\ndef b():\n    return 2\n\n\ndef c():\n    return 3\n";
  const std::string moved = "def b():\n    return 2\n\n\ndef c():\n    return 3\n\n\ndef a():\n    return 1\n";
  const std::string moved_edited = "def b():\n    return 2\n\n\ndef c():\n    return 3\n\n\ndef a():\n    return 10\n";
  const auto plain = format_semantic_diff_summary(compute_semantic_diff("m.py", a, moved));
  EXPECT_NE(plain.find("(content unchanged)"), std::string::npos) << plain;
  const auto edited = format_semantic_diff_summary(compute_semantic_diff("m.py", a, moved_edited));
  EXPECT_EQ(edited.find("matching content"), std::string::npos) << edited;
  EXPECT_EQ(edited.find("(content unchanged)"), std::string::npos) << edited;
}

}  // namespace
}  // namespace quaverlin::semantic_diff

namespace quaverlin::semantic_diff {
namespace {

// One function moved to the end of a long file is one move, not one for
// every function that merely shifted.
TEST(DiffMoves, OneFunctionMovedToTheEndIsOneMove) {
  std::string rest;
  for (int i = 1; i < 300; ++i) {
    rest += "def f" + std::to_string(i) + "(x):\n    y = x * " + std::to_string(i) + "\n    return y + 1\n\n\n";
  }
  const std::string first = "def f0(x):\n    y = x * 100\n    return y - 1\n\n\n";
  const auto d = compute_semantic_diff("m.py", first + rest, rest + first);
  ASSERT_EQ(d.diff_mode, "semantic");
  EXPECT_EQ(d.moves.size(), 1u);
}

// Two functions swapped, of which the tree moves one and the line diff the
// other (which it shows going and coming): the move operation names the
// function the move shows, over its ranges, and no operation names the one
// that stays.
TEST(DiffMoves, TheMoveOperationNamesTheCodeItsMoveShows) {
  const std::string alpha = "def alpha(x):\n    y = x + 1\n    return y\n\n\n";
  const std::string beta = "def beta(x):\n    z = x * 2\n    return z\n\n\n";
  const std::string gamma = "def gamma(x):\n    return x\n";
  const auto d = compute_semantic_diff("m.py", alpha + beta + gamma, beta + alpha + gamma);
  ASSERT_EQ(d.diff_mode, "semantic");
  ASSERT_EQ(d.moves.size(), 1u);
  EXPECT_EQ(d.moves[0].description, "function_definition:alpha moved");
  EXPECT_EQ(d.moves[0].old_line_start, 1u);
  EXPECT_EQ(d.moves[0].new_line_start, 6u);
  std::vector<DiffOperation> moved;
  for (const auto& op : d.operations)
    if (op.kind == "move") moved.push_back(op);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].description, d.moves[0].description);
  const auto alpha_end = static_cast<std::uint32_t>(alpha.find("return y") + std::string("return y").size());
  EXPECT_EQ(moved[0].old_range, (std::optional<std::pair<std::uint32_t, std::uint32_t>>{{0u, alpha_end}}));
  EXPECT_EQ(moved[0].new_range->first, static_cast<std::uint32_t>(beta.size()));
}

}  // namespace
}  // namespace quaverlin::semantic_diff

namespace quaverlin::semantic_diff {
namespace {

// A function moved and renamed is one move and one rename, and the header
// counts the lines a line diff counts.
TEST(DiffMoves, AMovedAndRenamedFunctionIsOneMoveAndARename) {
  const std::string before = "def a(x):\n    y = x * 2\n    return y + 1\n\n\ndef b():\n    return 2\n\n\ndef c():\n    return 3\n";
  const std::string after = "def b():\n    return 2\n\n\ndef c():\n    return 3\n\n\ndef alpha(x):\n    y = x * 2\n    return y + 1\n";
  const auto d = compute_semantic_diff("m.py", before, after);
  ASSERT_EQ(d.diff_mode, "semantic");
  EXPECT_EQ(d.moves.size(), 1u);
  std::vector<std::string> kinds;
  for (const auto& op : d.operations) kinds.push_back(op.kind + ": " + op.description);
  EXPECT_EQ(std::count_if(d.operations.begin(), d.operations.end(), [](const auto& op) { return op.kind == "rename"; }), 1)
      << ::testing::PrintToString(kinds);
  const auto unified = build_unified_file_diff("m.py", before, after, 3);
  EXPECT_EQ(d.additions, unified.additions);
  EXPECT_EQ(d.deletions, unified.deletions);
}

}  // namespace
}  // namespace quaverlin::semantic_diff
