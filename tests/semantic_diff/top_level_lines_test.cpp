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

}  // namespace
}  // namespace quaverlin::semantic_diff
