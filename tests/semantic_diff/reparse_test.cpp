// Parsing the new side from the old side's parse gives the tree a parse
// from scratch gives, whatever the edits.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "semantic_diff/git_agreement.hpp"
#include "semantic_diff/languages.hpp"
#include "semantic_diff/parse.hpp"
#include "semantic_diff/reparse.hpp"
#include "semantic_diff/semantic_diff.hpp"
#include "semantic_diff/text_diff.hpp"

namespace quaverlin::semantic_diff {
namespace {

struct Case {
  const char* name;
  const char* language;
  std::string old_text, new_text;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string py(int i, const std::string& body) {
  return "def f" + std::to_string(i) + "(x):\n    y = x * " + std::to_string(i) + "\n    " + body + "\n\n\n";
}

std::vector<Case> cases() {
  std::string many;
  for (int i = 0; i < 40; ++i) many += py(i, "return y");
  std::string edited;
  for (int i = 0; i < 40; ++i) edited += py(i, i % 9 == 4 ? "return y - 1" : "return y");
  const std::string rs = "fn a() -> i32 {\n    1\n}\n\nfn b() -> i32 {\n    2\n}\n";
  std::string after;
  // Lines as long as the one taken away.
  for (int i = 10; i < 30; ++i) after += "let a" + std::to_string(i) + "=1;\n";
  return {
      {"edits_inside_blocks", "python", many, edited},
      {"dedent_moves_a_line_out", "python", "for x in y:\n    a(x)\n    log(x)\nz = 1\n", "for x in y:\n    a(x)\nlog(x)\nz = 1\n"},
      {"new_class_around_functions", "python", many, "class K:\n" + many},
      {"first_and_last_lines", "rust", rs, "// head\n" + rs + "// tail"},
      {"no_final_line_feed", "rust", "fn a() {}", "fn a() { 1 }"},
      {"from_nothing", "typescript", "", "const a = 1;\n"},
      {"to_nothing", "typescript", "const a = 1;\nlet b = a;\n", ""},
      {"comment_opened", "typescript", "let a = 1;\nlet b = 2;\n/* x */\nlet c = 3;\n",
       "let a = 1;\n/*\nlet b = 2;\n/* x */\nlet c = 3;\n"},
      {"string_joins_lines", "javascript", "const s = 'a';\nconst t = 'b';\n", "const s = `a';\nconst t = 'b`;\n"},
      // Edits of different lengths inside one top-level node: what follows
      // the node moves by all of them.
      {"edits_of_one_node", "typescript", "type A = {\n  a: number;\n  b: string;\n  c: boolean;\n  d: null;\n};\n" + after,
       "type A = {\n  a: number; // x\n  b: string; // x\n  c: boolean;\n};\n" + after},
  };
}

class FromOldParse : public ::testing::TestWithParam<Case> {};

TEST_P(FromOldParse, GivesTheTreeOfAFreshParse) {
  const auto& c = GetParam();
  const auto* grammar = grammar_for_language(c.language);
  auto parser = make_parser(grammar);
  ASSERT_TRUE(parser);
  auto old_parse = parse_with(parser.get(), c.old_text);
  ASSERT_TRUE(old_parse) << "the old side parses";
  auto fresh = parse_source(grammar, c.new_text);
  auto reparsed =
      parse_from_old(parser.get(), old_parse.get(), c.old_text, c.new_text, patience_unchanged_lines(c.old_text, c.new_text));
  ASSERT_EQ(static_cast<bool>(reparsed), static_cast<bool>(fresh));
  if (fresh) {
    EXPECT_EQ(parse_outline(reparsed.get()), parse_outline(fresh.get()));
  }
  // The old parse is left as it was.
  EXPECT_EQ(parse_outline(old_parse.get()), parse_outline(parse_source(grammar, c.old_text).get()));
}

// A parse from the old parse can end an unchanged declaration before its
// trailing comment where a parse from scratch ends it after (the grammar
// allows both): the diff still names no unchanged code, whether the trees
// leave unchanged stretches out or not.
TEST(FromOldParse, UnchangedCodeStaysUnchangedWhereTheTwoParsesDiffer) {
  const std::string a = "var A = /a/g // c\nvar B = /b/ // d\nvar C = 1\n\n/**\n * doc\n */\nfunction f() {\n  return 1\n}\n";
  const std::string b =
      "var A = /a/g // c\nvar B = /b/ // d\nvar C = 1\n\n/**\n * doc changed\n */\nfunction f() {\n  return 2\n}\n"
      "function g() {}\n";
  for (const bool leave_out : {true, false}) {
    DiffBudget budget;
    budget.leave_out_unchanged = leave_out;
    budget.chunks_from = SIZE_MAX;
    const auto d = compute_semantic_diff("m.js", a, b, budget);
    EXPECT_EQ(d.diff_mode, "semantic");
    for (const auto& op : d.operations) {
      EXPECT_EQ(op.description.find("var B"), std::string::npos) << op.description;
      EXPECT_EQ(op.description.find("// d"), std::string::npos) << op.description;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FromOldParse, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quaverlin::semantic_diff
