// Where a top-level item can begin, read without a parse: never inside a
// string, a comment, brackets or a preprocessor condition, nor where the
// line above has not ended its item.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "semantic_diff/top_level_lines.hpp"

namespace quaverlin::semantic_diff {
namespace {

struct LinesCase {
  const char* name;
  const char* language;
  const char* text;
  const char* marks;  // per line and for the end: 'x' where an item can begin; empty when nothing can be told
};

TEST(TopLevelLines, OnlyWhereNoStringCommentBracketOrItemIsOpen) {
  const LinesCase cases[] = {
      {"python statements and a block", "python", "import os\ndef f(x):\n    return x\nclass C:\n    pass\n", "xx.x.x"},
      {"python decorator, else and a string", "python",
       "@cache\ndef f():\n    pass\nif a:\n    b = 1\nelse:\n    b = 2\ns = \"\"\"\ndef g():\n\"\"\"\nt = 1\n",
       "x..x...x..xx"},
      {"python brackets and a continued line", "python", "x = [\n1,\n]\ny = 1 + \\\n2\nz = 3\n", "x..x.xx"},
      {"python string left open", "python", "s = '''\nx = 1\n", ""},
      {"c comment, brace on its own line and condition", "c",
       "int a;\n/*\nint b;\n*/\nint\nf(void)\n{\n  return 0;\n}\n#if X\nint c;\n#endif\nint d;\n",
       "x...x.......xx"},
      {"c declaration over two lines, and a macro", "c",
       "static const int\nk = 1;\n#define M(a) \\\n  { a }\nint e;\n", "x...xx"},
      {"typescript template, else and a call", "typescript",
       "const a = `\nline\n`;\nif (a) {\n}\nelse {\n}\nf(a)\nlet b = 1;\n", "x..x...x.x"},
      {"typescript regular expression and division", "typescript",
       "const r = /{([^}/]+)}/g;\nconst h = a / 2 / (b);\nlet c = 1;\n", "xxxx"},
      {"brackets that do not close", "cpp", "int f() {\n", ""},
      {"a language it does not read", "ruby", "def f\nend\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = top_level_lines(c.language, c.text);
    const std::string expected = c.marks;
    ASSERT_EQ(lines.has_value(), !expected.empty());
    if (!lines) continue;
    std::string marks;
    for (bool at : *lines) marks += at ? 'x' : '.';
    EXPECT_EQ(marks, expected);
  }
}

// Inside Python's blocks too: the column where an item begins, none where
// the line above is a decorator or the line carries on, and "inside" in a
// string or brackets. Column 0 is where a top-level item begins.
TEST(ItemColumns, WhereMembersBeginInsideBlocks) {
  const char* text =
      "class C:\n"
      "    @property\n"
      "    def f(self):\n"
      "        s = \"\"\"\n"
      "def inside():\n"
      "\"\"\"\n"
      "        return (1,\n"
      "                2)\n"
      "    # note\n"
      "    else_ = 1\n"
      "    else:\n";
  const auto columns = item_columns("python", text);
  ASSERT_TRUE(columns);
  const std::vector<std::uint32_t> expected = {0, 4, kNoItem, 8, kInsideItem, kInsideItem, 8, kInsideItem,
                                               kNoItem, 4, kNoItem, 0};
  EXPECT_EQ(*columns, expected);
}

// A line is read in runs of plain code between the bytes that open or close
// something: what follows a run reads the run's last byte that is not blank
// (a division after a name, a continued line), and inside a triple-quoted
// string only an escape or the closing quotes count.
TEST(ItemColumns, RunsOfCodeEndWhereTheScannerLooks) {
  constexpr std::uint32_t N = kNoItem, I = kInsideItem;
  struct ColumnsCase {
    const char* name;
    const char* language;
    const char* text;
    std::vector<std::uint32_t> columns;
  };
  const ColumnsCase cases[] = {
      {"python escaped and doubled quotes inside a docstring", "python",
       "s = \"\"\"a \\\" \"\" b\"\"\"\nc = (\"\"\"\nx = 1\n\"\"\")\ny = [1,\n  2]  # )\nz = 3\n",
       {0, 0, I, I, 0, I, 0, 0}},
      {"python tabs before a comment, a quote escaped before the closing ones", "python",
       "class C:\n    v = f(a,\t\n          b)\t\t# (\n    def g(self):\n        return '''x\\'''' + \"\"\"\n\"\"\"\n"
       "    w = 1\n",
       {0, 4, I, 4, 8, I, 4, 0}},
      {"typescript division after blanks, a regular expression after a bracket", "typescript",
       "const a = b   \t/ 2;\nlet c = x\n/ 3;\nconst r = (  /[/]x/g);\nlet d = 1;\n", {0, 0, N, 0, 0, 0}},
      {"c lines carried on before a carriage return", "c",
       "int a = b \\\r\n  + 1;\r\nint c;\r\n#define M(x) \\\r\n  (x)\r\nint d;\r\n", {0, I, 0, N, I, 0, 0}},
      {"typescript lines inside a template string", "typescript",
       "const t = `\nlet x = 1;\nfunction f() {}\n`;\nlet y = 2;\n", {0, I, I, I, 0, 0}},
      {"typescript division after a lone carriage return", "typescript", "let a = b\r/ 2;\nlet c = 1;\n",
       {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto columns = item_columns(c.language, c.text);
    ASSERT_TRUE(columns);
    EXPECT_EQ(*columns, c.columns);
  }
}

}  // namespace
}  // namespace quaverlin::semantic_diff
