// Leaving the stretches the line diff keeps out of the trees: which
// stretches stay out, and that the diff comes out as it does with the whole
// trees matched.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "semantic_diff/changed_regions.hpp"
#include "semantic_diff/git_agreement.hpp"
#include "semantic_diff/languages.hpp"
#include "semantic_diff/parse.hpp"
#include "semantic_diff/text_diff.hpp"

namespace quaverlin::semantic_diff {
namespace {

std::uint32_t lines_of(const std::string& text) {
  return static_cast<std::uint32_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

std::optional<ChangedRegions> regions_of(const std::string& language, const std::string& a, const std::string& b) {
  const auto* grammar = grammar_for_language(language);
  auto old_parse = parse_source(grammar, a), new_parse = parse_source(grammar, b);
  if (!old_parse || !new_parse) return std::nullopt;
  return find_changed_regions(old_parse.get(), new_parse.get(), patience_unchanged_lines(a, b), a, b);
}

std::string py_function(int i, const std::string& body) {
  return "def f" + std::to_string(i) + "(x):\n    y = x * " + std::to_string(i) + "\n    " + body + "\n\n\n";
}

TEST(ChangedRegions, CutBetweenTopLevelNodesOnBothSides) {
  std::string a, b;
  for (int i = 0; i < 3; ++i) {
    a += py_function(i, "return y");
    b += py_function(i, i == 1 ? "return y + 1" : "return y");
  }
  const auto regions = regions_of("python", a, b);
  ASSERT_TRUE(regions);
  ASSERT_EQ(regions->stretches.size(), 3u);
  // Each function is three lines and two blank ones; the middle one's
  // lines changed, the blank lines after it did not.
  EXPECT_FALSE(regions->stretches[0].changed);
  EXPECT_TRUE(regions->stretches[1].changed);
  EXPECT_EQ(regions->stretches[1].old_begin, 5u);
  EXPECT_EQ(regions->stretches[1].old_end, 8u);
  EXPECT_EQ(regions->stretches[1].new_begin, 5u);
  EXPECT_EQ(regions->stretches[1].new_end, 8u);
  EXPECT_FALSE(regions->stretches[2].changed);
  EXPECT_EQ(regions->stretches[2].old_end, lines_of(a));
  EXPECT_EQ(regions->old_keep, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(regions->new_keep, (std::vector<bool>{false, true, false}));
}

// An edit inside a class touches the whole class: nothing inside a
// top-level node is cut, blank lines inside it included.
TEST(ChangedRegions, NeverCutsInsideANode) {
  const std::string a = "x = 1\nclass A:\n    def m(self):\n        return 1\n\n    def n(self):\n        return 2\n";
  const std::string b = "x = 1\nclass A:\n    def m(self):\n        return 1\n\n    def n(self):\n        return 3\n";
  const auto regions = regions_of("python", a, b);
  ASSERT_TRUE(regions);
  ASSERT_GE(regions->stretches.size(), 2u);
  EXPECT_FALSE(regions->stretches[0].changed);
  EXPECT_TRUE(regions->stretches[1].changed);
  EXPECT_EQ(regions->stretches[1].old_begin, 1u);
  EXPECT_EQ(regions->stretches[1].old_end, 7u);
  EXPECT_EQ(regions->old_keep, (std::vector<bool>{false, true}));
}

struct Case {
  const char* name;
  const char* path;
  std::string old_text, new_text;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  auto repeat = [](int n, auto piece) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece(i);
    return s;
  };
  auto py = [](int i) { return py_function(i, "return y"); };
  auto ts = [](int i) {
    return "export function f" + std::to_string(i) + "(a: number): number {\n  return a * " + std::to_string(i) +
           ";\n}\n\n";
  };
  auto rs = [](int i) { return "fn f" + std::to_string(i) + "(a: i64) -> i64 {\n    a * " + std::to_string(i) + "\n}\n\n"; };
  const std::string many = repeat(60, py);
  out.push_back({"edits_far_apart", "m.py", many,
                 repeat(60, [](int i) { return py_function(i, i % 20 == 3 ? "return y - 1" : "return y"); })});
  out.push_back({"function_moved_to_the_end", "m.py", many, many.substr(py(0).size()) + py(0)});
  out.push_back({"function_moved_and_edited", "m.py", many,
                 many.substr(py(0).size()) + py_function(0, "return y * 2")});
  out.push_back({"duplicate_removed", "m.py", py(1) + py(1) + many, py(1) + many});
  out.push_back({"string_opened_across_nodes", "m.ts", repeat(20, ts),
                 repeat(20, [&](int i) { return i == 5 ? std::string("const s = `\n") + ts(i) : ts(i); }) + "`;\n"});
  out.push_back({"operator_changed", "m.ts", repeat(30, ts),
                 repeat(30, [&](int i) {
                   auto t = ts(i);
                   if (i == 12) t.replace(t.find(" * "), 3, " / ");
                   return t;
                 })});
  out.push_back({"insertions_between_nodes", "m.rs", repeat(30, rs),
                 repeat(30, [&](int i) { return i % 7 == 0 ? "// note " + std::to_string(i) + "\n" + rs(i) : rs(i); })});
  out.push_back({"no_final_line_feed", "m.rs", repeat(10, rs) + "fn last() {}", repeat(10, rs) + "fn last() { 1 }"});
  out.push_back({"blank_lines_only", "m.py", many, repeat(60, [&](int i) { return i == 30 ? py(i) + "\n" : py(i); })});
  return out;
}

class SameAsWholeTrees : public ::testing::TestWithParam<Case> {};

TEST_P(SameAsWholeTrees, ForEveryKindOfChange) {
  const auto& c = GetParam();
  expect_same_as_whole_trees(c.path, c.old_text, c.new_text);
}

// A file long enough for the second thread: the line diff and the old
// side's scopes run there, and a grammar that reused little of the last
// parse also parses the new side there from scratch. The second diff may
// take the other path; both give what the whole trees give.
TEST(SameAsWholeTreesInALongFile, EveryTime) {
  std::string a, b;
  for (int i = 0; i < 1500; ++i) {
    a += py_function(i, "return y");
    b += py_function(i, i % 40 == 7 ? "return y + 2" : "return y");
  }
  b += "class Late:\n    def m(self):\n        return 1\n";
  for (int run = 0; run < 2; ++run) expect_same_as_whole_trees("m.py", a, b);
}

INSTANTIATE_TEST_SUITE_P(Cases, SameAsWholeTrees, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quaverlin::semantic_diff
