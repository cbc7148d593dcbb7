// Parsing a long pair in chunks: where the texts are cut, that a cut inside
// a construct is never trusted, and that the diff and every line's scope
// come out as the whole parses give them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench_support/real_sources.hpp"
#include "semantic_diff/changed_regions.hpp"
#include "semantic_diff/class_parts.hpp"
#include "semantic_diff/git_agreement.hpp"
#include "semantic_diff/languages.hpp"
#include "semantic_diff/parse_in_chunks.hpp"
#include "semantic_diff/parse_memory.hpp"
#include "semantic_diff/semantic_diff.hpp"
#include "semantic_diff/syntax_tree.hpp"
#include "semantic_diff/text_diff.hpp"
#include "semantic_diff/text_positions.hpp"
#include "semantic_diff/tree_queries.hpp"

namespace quaverlin::semantic_diff {
namespace {

std::string repeat(int n, const std::function<std::string(int)>& chunk) {
  std::string s;
  for (int i = 0; i < n; ++i) s += chunk(i);
  return s;
}

std::string py(int i, const std::string& body = "return y") {
  return "def f" + std::to_string(i) + "(x):\n    y = x * " + std::to_string(i) + "\n    " + body + "\n\n\n";
}

std::string ts(int i, const std::string& body = "return a") {
  return "export function f" + std::to_string(i) + "(a: number): number {\n  " + body + ";\n}\n\n";
}

std::string c_function(int i) {
  return "int f" + std::to_string(i) + "(int a) {\n  return a * " + std::to_string(i) + ";\n}\n\n";
}

// A function whose return type stands on a line of its own, `negated`
// or not.
std::string c_split_function(int i, bool negated) {
  return "static int\nf" + std::to_string(i) + "(int a)\n{\n  return a * " + (negated ? "-" : "") + std::to_string(i) +
         ";\n}\n\n";
}

// 2,000 such functions, every other one negated when `edited`; the one at
// `broken` (if any) given a statement that does not parse, its brackets
// still balanced so that the text is still cut.
std::string c_split_functions(bool edited, int broken = -1) {
  return repeat(2000, [&](int i) {
    if (i == broken) return std::string("static int\nbroken(int a)\n{\n  return a +;\n}\n\n");
    return c_split_function(i, edited && i % 2 == 1);
  });
}

// A class of `count` methods, each given by `method` (its index), between
// a docstring and a class attribute, with a nested class among them.
std::string py_class(int count, const std::function<std::string(int)>& method, const std::string& header = "class K(Base):") {
  std::string s = header + "\n    \"\"\"A long class.\n\nclass Inside:\n\"\"\"\n\n    limit = 10\n\n";
  for (int i = 0; i < count; ++i) {
    s += method(i);
    if (i == count / 3) s += "    class Nested:\n        def inner(self):\n            return 0\n\n";
  }
  return s + "\n";
}

std::string py_method(int i, const std::string& body = "return y") {
  return "    def m" + std::to_string(i) + "(self, x):\n        y = x * " + std::to_string(i) + "\n        " + body + "\n\n";
}

// A statement of the long method below: an assignment, every fifth an
// `if` with a block of its own, the last a return.
std::string statement(int k) {
  const std::string n = std::to_string(k);
  if (k == 39) return "        return a38\n";
  if (k % 5 == 0) return "        if x > " + n + ":\n            x -= " + n + "\n";
  return "        a" + n + " = x + " + n + "\n";
}

// Up to two statements of the long method replaced by other text.
struct StatementEdit {
  int at = -1;
  std::string text;
  int second_at = -1;
  std::string second_text;
};

// A class whose thirteenth of 30 methods has 40 statements, some edited.
std::string long_methods(const StatementEdit& edit, const std::string& header = "    def long(self, x):\n") {
  return py_class(30, [&](int i) {
    if (i != 12) return py_method(i);
    std::string s = header;
    for (int k = 0; k < 40; ++k) {
      if (k == edit.at) s += edit.text;
      else if (k == edit.second_at) s += edit.second_text;
      else s += statement(k);
    }
    return s + "\n";
  });
}

// One long class, most of its members edited, among functions: its
// members go to several pieces. `member_300`, if given, stands in for the
// 300th method.
std::string long_class(int edit_every, const std::string& last, const std::string& before = "return y",
                       const std::string& first = "\"\"\"A class.\"\"\"", const std::string& member_300 = "") {
  return repeat(20, [&](int k) { return py(2000 + k, k == 19 ? before : "return y"); }) +
         py_class(400, [&](int i) {
           if (i == 399) return "    def last(self):\n        " + last + "\n\n";
           if (i == 300 && !member_300.empty()) return member_300;
           return (i % 7 == 3 ? "    @property\n" : "") + py_method(i, i % edit_every == 1 ? "return -y" : "return y");
         }, "class Long(Base):\n    " + first) +
         repeat(20, [](int k) { return py(3000 + k); });
}

// A class of 60 methods among functions, three of them given one-token
// edits when `edited`; lines such as `return (-1)**self.s` stand in many
// of them, so the matching may pair them across members.
std::string signs_class(bool edited) {
  auto pick = [&](const char* before, const char* after) { return std::string(edited ? after : before); };
  std::string s = repeat(30, [](int k) { return "def top" + std::to_string(k) + "(x):\n    return x + " + std::to_string(k) + "\n\n\n"; });
  s += "class K(object):\n    \"\"\"A class.\"\"\"\n\n";
  for (int i = 0; i < 60; ++i) {
    if (i == 20)
      s += "    def cmp(self, x):\n        if x < 0:\n            return (" + pick("-1", "-2") +
           ")**self.s\n        elif x > 0:\n            return (-1)**self.s\n        else:\n            return -((-1)**self.s)\n\n";
    else if (i == 40)
      s += "    def sign(self):\n        return self.s == " + pick("1", "2") + "\n\n";
    else if (i == 50)
      s += "    def neg(self):\n        if self." + pick("s", "q__s") + ":\n            return (-1)**self.s\n        return 0\n\n";
    else
      s += "    def m" + std::to_string(i) + "(self, x):\n        y = x * " + std::to_string(i) + "\n        return (-1)**self.s\n\n";
  }
  return s + "\n" + repeat(30, [](int k) { return "def bottom" + std::to_string(k) + "(x):\n    return x + " + std::to_string(k) + "\n\n\n"; });
}

std::optional<ChunkParses> chunks_of(const std::string& path, const std::string& a, const std::string& b) {
  const auto language = language_for_path(path);
  if (!language || !parses_in_chunks(*language)) return std::nullopt;
  return parse_in_chunks(*language, a, b, patience_unchanged_lines(a, b),
                         std::chrono::steady_clock::now() + std::chrono::seconds(30));
}

struct Case {
  const char* name;
  const char* path;
  std::string old_text, new_text;
  bool cut;  // whether the pair is parsed in chunks
  bool members = false;  // whether a class is cut between its members
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> cases() {
  std::vector<Case> out;
  const std::string many_py = repeat(40, [](int i) { return py(i); });
  const std::string many_ts = repeat(40, [](int i) { return ts(i); });
  const std::string many_c = repeat(40, c_function);
  out.push_back({"edits_far_apart", "m.py", many_py,
                 repeat(40, [](int i) { return py(i, i % 9 == 4 ? "return y - 1" : "return y"); }), true});
  out.push_back({"function_moved_to_the_end", "m.ts", many_ts, many_ts.substr(ts(0).size()) + ts(0), true});
  out.push_back({"lines_added_at_the_top", "m.py", many_py, "import os\n\n\n" + many_py, true});
  out.push_back({"lines_taken_from_the_end", "m.py", many_py + py(99), many_py, true});
  out.push_back({"class_around_an_edit", "m.py",
                 many_py + "class A:\n    def m(self):\n        return 1\n\n    def n(self):\n        return 2\n" + many_py,
                 many_py + "class A:\n    def m(self):\n        return 1\n\n    def n(self):\n        return 3\n" + many_py,
                 true});
  // Lines at the margin inside a Python string, next to an edit, are no
  // cuts: the lines around the string still are.
  auto docstring = [](const std::string& first) {
    return "def g():\n    \"\"\"" + first + "\n\ndef inside(x):\n    return x\n\"\"\"\n    return 1\n\n\n";
  };
  out.push_back({"margin_line_in_a_string", "m.py", many_py + docstring("Example:") + many_py,
                 many_py + docstring("Examples:") + many_py, true});
  // Quotes in a comment or a one-line string open no string.
  const std::string quoted = "# a \"\"\" in a comment\nq = '\"\"\"' + \"'''\"\n\n\n";
  out.push_back({"triple_quotes_that_open_nothing", "m.py", quoted + many_py,
                 quoted + repeat(40, [](int i) { return py(i, i % 9 == 4 ? "return y - 1" : "return y"); }), true});
  auto templated = [](const std::string& first) {
    return "const t = `\n" + first + "\nfunction inside() {}\n`;\n";
  };
  // A line at the margin inside a template string or a preprocessor
  // condition is no cut either: the lines around them still are.
  out.push_back({"margin_line_in_a_template", "m.ts", many_ts + templated("alpha") + many_ts,
                 many_ts + templated("beta") + many_ts, true});
  auto condition = [](const std::string& parameter) {
    return "#ifdef X\nint a(" + parameter + ");\nint b(void);\n#endif\n\n";
  };
  out.push_back({"margin_line_in_a_condition", "m.c", many_c + condition("void") + many_c,
                 many_c + condition("int") + many_c, true});
  // A Python comment at the margin may stand inside a block: no cut there.
  auto method = [](const std::string& last) {
    return "class B:\n    def m(self):\n        x = 1\n## x = 2\n        " + last + "\n\n    def n(self):\n        return 2\n";
  };
  out.push_back({"margin_comment_in_a_block", "m.py", many_py + method("return x") + many_py,
                 many_py + method("return x + 1") + many_py, true});
  // A macro carried on by a backslash: its next line is no cut, though it
  // would parse alone.
  out.push_back({"macro_carried_on", "m.c", many_c + "#define DECLARE(x) \\\nint x(void);\n" + many_c,
                 many_c + "#define DECLARE(name) \\\nint x(void);\n" + many_c, true});
  // A line that carries on the statement before is no cut, though both
  // lines would parse alone.
  out.push_back({"call_on_the_next_line", "m.ts", many_ts + "let v = f1\n(2);\n" + many_ts,
                 many_ts + "let v = f2\n(2);\n" + many_ts, true});
  // Long classes cut between their members: a member edited, added, taken
  // away, decorated; members with decorators, in two classes at once.
  const std::string many_methods = py_class(30, [](int i) { return py_method(i); });
  auto around = [&](const std::string& cls) { return many_py + cls + many_py; };
  out.push_back({"member_edited", "m.py", around(many_methods),
                 around(py_class(30, [](int i) { return py_method(i, i == 12 ? "return y + 1" : "return y"); })), true,
                 true});
  auto crlf = [](std::string text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  out.push_back({"member_edited_in_crlf_lines", "m.py", crlf(around(many_methods)),
                 crlf(around(py_class(30, [](int i) { return py_method(i, i == 12 ? "return y + 1" : "return y"); }))),
                 true, true});
  auto tabs = [](std::string text) {
    for (std::size_t at = text.find("    "); at != std::string::npos; at = text.find("    ", at + 1))
      text.replace(at, 4, "\t");
    return text;
  };
  out.push_back({"member_edited_in_tab_indents", "m.py", tabs(around(many_methods)),
                 tabs(around(py_class(30, [](int i) { return py_method(i, i == 12 ? "return y + 1" : "return y"); }))),
                 true, true});
  out.push_back({"member_added", "m.py", around(many_methods),
                 around(py_class(30, [](int i) { return py_method(i) + (i == 14 ? py_method(99) : ""); })), true, true});
  out.push_back({"member_taken_away", "m.py", around(many_methods),
                 around(py_class(30, [](int i) { return i == 17 ? "" : py_method(i); })), true, true});
  out.push_back({"member_decorated", "m.py", around(many_methods),
                 around(py_class(30, [](int i) { return (i == 9 ? "    @property\n" : "") + py_method(i); })), true,
                 true});
  auto decorated = [](int edited) {
    return [edited](int i) {
      return (i % 4 == 0 ? "    @staticmethod\n    @cache(size=" + std::to_string(i) + ")\n" : "") +
             py_method(i, i == edited ? "return -y" : "return y");
    };
  };
  out.push_back({"decorated_members_in_two_classes", "m.py",
                 around(py_class(30, decorated(-1)) + py_class(20, decorated(-1), "class L:")),
                 around(py_class(30, decorated(8)) + py_class(20, decorated(13), "class L:")), true, true});
  out.push_back({"first_and_last_members_edited", "m.py", around(many_methods),
                 around(py_class(30, [](int i) { return py_method(i, i == 0 || i == 29 ? "return 0" : "return y"); })),
                 true, true});
  out.push_back({"class_at_the_end", "m.py", many_py + many_methods,
                 many_py + py_class(30, [](int i) { return py_method(i, i == 20 ? "return 2" : "return y"); }), true,
                 true});
  // A blank line below the `class` line: the class's first member is
  // parsed with it (the line may belong to the class or to its body).
  out.push_back({"blank_line_below_the_class_line", "m.py", around(py_class(30, [](int i) { return py_method(i); }, "class M:\n")),
                 around(py_class(30, [](int i) { return py_method(i, i == 7 ? "return 7" : "return y"); }, "class M:\n")),
                 true, true});
  // Comments at the margin after a class stand outside it where code at
  // the margin follows them; one between members is inside.
  auto with_comments = [&](int edited) {
    return many_py + py_class(30, [edited](int i) {
             return py_method(i, i == edited ? "return 0" : "return y") + (i == 20 ? "# between members\n" : "");
           }) +
           "# after the class\n\n# and more\n\n" + py_class(20, [](int i) { return py_method(i); }, "class L:") +
           "# at the end\n" + many_py;
  };
  out.push_back({"comments_at_the_margin_around_classes", "m.py", with_comments(-1), with_comments(9), true, true});
  // A member at another column (inside a condition at the class's level)
  // is no cut: the stretch around it is parsed whole.
  auto conditional = [](const std::string& value) {
    return [value](int i) {
      if (i != 12) return py_method(i);
      return "    if sys.version_info >= (3, 12):\n        def m12(self, x):\n            return " + value + "\n\n";
    };
  };
  out.push_back({"member_under_a_condition", "m.py", around(py_class(30, conditional("x"))),
                 around(py_class(30, conditional("-x"))), true, true});
  // Where a class cannot be cut between members, the top-level route
  // takes it whole: its header changed, a comment stands above each
  // member (it may belong to either side).
  out.push_back({"class_header_changed", "m.py", around(many_methods),
                 around(py_class(30, [](int i) { return py_method(i, i == 12 ? "return y + 1" : "return y"); },
                                 "class K(Base, Mixin):")),
                 true, false});
  auto commented = [](int edited) {
    return [edited](int i) { return "    # method " + std::to_string(i) + "\n" + py_method(i, i == edited ? "return 1" : "return y"); };
  };
  out.push_back({"comments_above_members", "m.py", around(py_class(30, commented(-1))),
                 around(py_class(30, commented(12))), true, false});
  // A function edited whose old text an unchanged one elsewhere still
  // has: the unchanged one is no leaf of its own, or the edit would show
  // as the function taken away and another added.
  const std::string twin = "def h(x):\n    y = x\n    return y\n\n\n";
  out.push_back({"edited_function_with_an_unchanged_twin", "m.py", many_py + twin + many_py + twin + many_py,
                 many_py + "def h(x):\n    y = x\n    return -y\n\n\n" + many_py + twin + many_py, true});
  // Statements edited inside a long method: added, taken away, moved, in a
  // nested block, in CRLF lines and tab indents, and where a cut between
  // statements would not hold (a comment above, a compound statement's
  // header, a string or a backslash carrying a statement on at the body's
  // margin, the method's own header).
  out.push_back({"statement_edited_in_a_long_method", "m.py", around(long_methods(StatementEdit{})),
                 around(long_methods({20, "        a20 = x + 20  # edited\n"})), true, true});
  out.push_back({"statement_edited_in_crlf_lines", "m.py", crlf(around(long_methods(StatementEdit{}))),
                 crlf(around(long_methods({20, "        a20 = x - 20\n"}))), true, true});
  out.push_back({"statement_edited_in_tab_indents", "m.py", tabs(around(long_methods(StatementEdit{}))),
                 tabs(around(long_methods({20, "        a20 = x - 20\n"}))), true, true});
  out.push_back({"statement_added_in_a_long_method", "m.py", around(long_methods(StatementEdit{})),
                 around(long_methods({20, statement(20) + "        print(a20)\n"})), true, true});
  out.push_back({"statement_taken_away_in_a_long_method", "m.py", around(long_methods(StatementEdit{})),
                 around(long_methods({20, ""})), true, true});
  out.push_back({"statements_moved_in_a_long_method", "m.py", around(long_methods(StatementEdit{})),
                 around(long_methods({10, "", 30, statement(30) + statement(10)})), true, true});
  out.push_back({"first_and_last_statements_edited", "m.py", around(long_methods(StatementEdit{})),
                 around(long_methods({0, "        a0 = -x\n", 39, "        return a39 + 1\n"})), true, true});
  out.push_back({"statement_edited_in_a_nested_block", "m.py", around(long_methods(StatementEdit{})),
                 around(long_methods({15, "        if x > 15:\n            x -= 16\n"})), true, true});
  out.push_back({"compound_statement_header_edited", "m.py", around(long_methods(StatementEdit{})),
                 around(long_methods({15, "        if x >= 15:\n            x -= 15\n"})), true, true});
  out.push_back({"comment_above_an_edited_statement", "m.py",
                 around(long_methods({19, statement(19) + "        # the next one\n"})),
                 around(long_methods({19, statement(19) + "        # the next one\n", 20, "        a20 = 0\n"})), true,
                 true});
  out.push_back({"string_at_the_body_margin", "m.py",
                 around(long_methods({25, "        s = \"\"\"\n        a26 = x\n        \"\"\"\n"})),
                 around(long_methods({25, "        s = \"\"\"\n        a26 = x\n        \"\"\"\n", 30, "        a30 = 3\n"})),
                 true, true});
  out.push_back({"statement_carried_on_by_a_backslash", "m.py",
                 around(long_methods({25, "        a25 = x + \\\n        26\n"})),
                 around(long_methods({25, "        a25 = x + \\\n        26\n", 26, "        a26 = 0\n"})), true, true});
  out.push_back({"long_method_header_edited", "m.py", around(long_methods(StatementEdit{})),
                 around(long_methods(StatementEdit{}, "    def long(self, x, y=0):\n")), true, true});
  // A function that does not parse among tens of kilobytes of changed
  // text, which would be parsed in several pieces: the piece holding it
  // fails, and with it the whole chunked parse.
  out.push_back({"broken_function_among_old_pieces", "m.c", c_split_functions(false, 1001), c_split_functions(true),
                 false});
  out.push_back({"broken_function_among_new_pieces", "m.c", c_split_functions(false), c_split_functions(true, 1001),
                 false});
  // A member line of statements apart by `;` in a class that would be
  // parsed in several pieces: the body owns those separators, which a join
  // keeping one piece's body would drop, so the whole texts are parsed.
  out.push_back({"class_in_parts_with_statements_apart_by_semicolons", "m.py",
                 long_class(1000, "return 0", "return y", "\"\"\"A class.\"\"\"", "    a300 = 1; b300 = 2\n\n"),
                 long_class(2, "return 0", "return y", "\"\"\"A class.\"\"\"", "    a300 = 1; b300 = 3\n\n"), false});
  // The unchanged members of a class cut between them stand as leaves,
  // which pair only below their body's partner; here the matching gives
  // the old body another partner (a block in an edited method), so the
  // whole trees, whose members' nodes pair on their own, are diffed.
  out.push_back({"unchanged_members_whose_body_pairs_elsewhere", "m.py", signs_class(false), signs_class(true), true,
                 true});
  // A syntax error far from the edit: the chunk holding it does not parse.
  out.push_back({"error_elsewhere", "m.py", many_py + "def broken(:\n    pass\n\n" + many_py,
                 many_py + "def broken(:\n    pass\n\n" + repeat(40, [](int i) { return py(i, i == 3 ? "return 3" : "return y"); }),
                 false});
  return out;
}

class InChunks : public ::testing::TestWithParam<Case> {};

TEST_P(InChunks, SameDiffAndScopesAsWholeParses) {
  const auto& c = GetParam();
  const auto chunks = chunks_of(c.path, c.old_text, c.new_text);
  EXPECT_EQ(chunks.has_value(), c.cut);
  if (chunks) {
    EXPECT_EQ(!chunks->old_members.empty(), c.members);
    const auto* grammar = grammar_for_language(*language_for_path(c.path));
    auto whole_old = parse_source(grammar, c.old_text), whole_new = parse_source(grammar, c.new_text);
    ASSERT_TRUE(whole_old && whole_new);
    EXPECT_EQ(chunks->old_scopes, compute_line_scopes(whole_old.get(), c.old_text));
    EXPECT_EQ(chunks->new_scopes, compute_line_scopes(whole_new.get(), c.new_text));
  }
  expect_same_as_whole_trees(c.path, c.old_text, c.new_text);
}

INSTANTIATE_TEST_SUITE_P(Cases, InChunks, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Long pairs whose changed stretches are parsed in several pieces: the
// pieces read as one parse of all their stretches does, to the tree built
// from them and each place asked about. Python with long classes cut
// between members (a class in one piece, or in several whose trees are
// joined), TSX with attributes asked at lines' starts.
struct PiecesCase {
  const char* name;
  const char* path;
  std::string old_text, new_text;
  std::size_t parts = 0;  // the classes that stand in several pieces, at least
};

void PrintTo(const PiecesCase& c, std::ostream* os) { *os << c.name; }

std::vector<PiecesCase> pieces_cases() {
  auto py_text = [](int edit_every) {
    return repeat(60, [&](int k) {
      return py(1000 + k, k % edit_every == 1 ? "return 1" : "return y") +
             py_class(60, [&](int i) { return py_method(i, (k + i) % edit_every == 0 ? "return 0" : "return y"); },
                      "class K" + std::to_string(k) + "(Base):") +
             "\n\n";
    });
  };
  auto tsx_text = [](bool edited) {
    return repeat(3000, [&](int i) {
      const bool changed = edited && i % 3 == 2;
      return "export function C" + std::to_string(i) + "(p: Props) {\n  return <div className=\"c" +
             std::to_string(i) + (changed ? " edited" : "") + "\"\n    title=\"t\">{p.x}</div>;\n}\n\n";
    });
  };
  // Decorated functions under comments at the margin, every third
  // decorator edited; blank lines added at the top leave the new side a
  // first piece that holds only white space.
  auto decorated = [](bool edited, int count = 1500) {
    return std::string(edited ? "\n\n\n" : "") + repeat(count, [&](int i) {
             const std::string n = std::to_string(i);
             const std::string level = std::to_string(edited && i % 3 == 0 ? i + 1 : i);
             return "# function " + n + "\n@register(\"f" + n + "\", level=" + level + ")\ndef f" + n +
                    "(x):\n    return x * " + n + "\n\n\n";
           });
  };
  auto crlf = [](const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  return {{"python_classes_cut_between_members", "m.py", py_text(1000), py_text(3), 1},
          {"python_long_class_in_parts", "m.py", long_class(1000, "return 0"), long_class(2, "return 0"), 1},
          {"python_long_class_in_parts_last_member_edited", "m.py", long_class(1000, "return 0"),
           long_class(2, "return 1"), 1},
          // The function above the class edited, and the class's first
          // statement: the class's line stands in one changed stretch with
          // them.
          {"python_long_class_in_parts_after_an_edited_function", "m.py", long_class(1000, "return 0"),
           long_class(2, "return 0", "return -y", "\"\"\"A long class.\"\"\""), 1},
          {"python_long_class_in_parts_in_crlf_lines", "m.py", crlf(long_class(1000, "return 0")),
           crlf(long_class(2, "return 0")), 1},
          {"tsx_attributes", "m.tsx", tsx_text(false), tsx_text(true)},
          {"python_decorated_functions_under_comments", "m.py", decorated(false), decorated(true)},
          // About 40 KB a side, a third of it changed: a file of a thousand
          // lines is parsed in pieces too, none much longer than a group.
          {"python_short_file", "m.py", decorated(false, 500), decorated(true, 500)},
          {"c_return_types_on_their_own_lines", "m.c", c_split_functions(false), c_split_functions(true)}};
}

// One parse of the stretches every piece of a side holds (those of a
// class in several pieces once).
TreePtr one_parse_of(const std::vector<const TSTree*>& pieces, std::string_view text, const TSLanguage* grammar) {
  std::vector<TSRange> all;
  for (const TSTree* piece : pieces) {
    std::uint32_t count = 0;
    TSRange* own = ts_tree_included_ranges(piece, &count);
    all.insert(all.end(), own, own + count);
    free_runtime_block(own);
  }
  std::ranges::sort(all, {}, [](const TSRange& r) { return r.start_byte; });
  std::vector<TSRange> ranges;
  for (const TSRange& r : all) {
    if (!ranges.empty() && r.start_byte <= ranges.back().end_byte) {
      if (r.end_byte > ranges.back().end_byte) {
        ranges.back().end_byte = r.end_byte;
        ranges.back().end_point = r.end_point;
      }
      continue;
    }
    ranges.push_back(r);
  }
  auto parser = make_parser(grammar);
  return parse_ranges(parser.get(), text, ranges);
}

void expect_same_trees(const SyntaxTree& got, const SyntaxTree& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (SyntaxNodeId id = 0; id < got.size(); ++id) {
    SCOPED_TRACE("node " + std::to_string(id));
    const auto &a = got[id], &b = expected[id];
    EXPECT_EQ(a.kind_text, b.kind_text);
    EXPECT_EQ(a.range, b.range);
    EXPECT_EQ(a.parent, b.parent);
    EXPECT_EQ(a.leaf_text, b.leaf_text);
    EXPECT_EQ(a.subtree_hash, b.subtree_hash);
    EXPECT_EQ(a.token_hash, b.token_hash);
    EXPECT_EQ(a.separator_hash, b.separator_hash);
    EXPECT_EQ(a.children.size(), b.children.size());
    if (::testing::Test::HasFailure()) return;
  }
}

class InPieces : public ::testing::TestWithParam<PiecesCase> {};

TEST_P(InPieces, ReadAsOneParseOfTheirStretches) {
  const auto& c = GetParam();
  const auto chunks = chunks_of(c.path, c.old_text, c.new_text);
  ASSERT_TRUE(chunks);
  const auto* grammar = grammar_for_language(*language_for_path(c.path));
  auto raw = [](const std::vector<TreePtr>& pieces) {
    std::vector<const TSTree*> out;
    for (const auto& piece : pieces) out.push_back(piece.get());
    return out;
  };
  struct SideCase {
    std::vector<const TSTree*> pieces;
    const std::string& text;
    const std::vector<OutsideChild>& outside;
    const std::vector<std::optional<std::string>>& scopes;
    const std::vector<ClassParts>& parts;
  };
  EXPECT_GE(chunks->old_parts.size(), c.parts);
  EXPECT_GE(chunks->new_parts.size(), c.parts);
  for (const SideCase& side :
       {SideCase{raw(chunks->old_pieces), c.old_text, chunks->old_outside, chunks->old_scopes, chunks->old_parts},
        SideCase{raw(chunks->new_pieces), c.new_text, chunks->new_outside, chunks->new_scopes, chunks->new_parts}}) {
    ASSERT_GT(side.pieces.size(), 1u);
    // A piece's first lines may take their scope from the piece before.
    const TreePtr whole = parse_source(grammar, side.text);
    ASSERT_TRUE(whole);
    EXPECT_EQ(side.scopes, compute_line_scopes(whole.get(), side.text));
    const TreePtr one = one_parse_of(side.pieces, side.text, grammar);
    ASSERT_TRUE(one);
    // Every other top-level child of the root left out, as the diff leaves
    // out those of unchanged stretches (never a class in several pieces,
    // which holds changed members). The pieces count a class in several
    // pieces once per piece.
    auto child_starts = [&](const std::vector<ChildRows>& own) {
      std::vector<std::uint32_t> out;
      for (const auto& child : own) out.push_back(child.start_byte);
      for (const auto& child : side.outside) out.push_back(child.range.first);
      std::ranges::sort(out);
      return out;
    };
    const auto one_starts = child_starts(root_child_rows(one.get()));
    const auto piece_starts = child_starts(root_child_rows(side.pieces));
    auto kept = [&](std::uint32_t start) {
      const auto i = std::ranges::lower_bound(one_starts, start) - one_starts.begin();
      return i % 2 == 0 ||
             std::ranges::any_of(side.parts, [&](const ClassParts& p) { return p.class_start == start; });
    };
    std::vector<bool> keep_one, keep_pieces;
    for (std::uint32_t start : one_starts) keep_one.push_back(kept(start));
    for (std::uint32_t start : piece_starts) keep_pieces.push_back(kept(start));
    for (bool all : {true, false}) {
      auto from_pieces = build_syntax_tree(side.pieces, side.text, {},
                                           RootSelection{all ? nullptr : &keep_pieces, true, &side.outside});
      auto from_one =
          build_syntax_tree(one.get(), side.text, {}, {}, RootSelection{all ? nullptr : &keep_one, true, &side.outside});
      ASSERT_TRUE(from_pieces && from_one);
      ASSERT_TRUE(join_class_parts(*from_pieces, side.text, side.parts));
      expect_same_trees(*from_pieces, *from_one);
      // The same from each piece walked on its own, as it was parsed.
      const NormalizedText normal(side.text);
      std::vector<WalkedPiece> walked;
      for (const TSTree* piece : side.pieces) {
        walked.push_back(walk_piece(piece, side.text, normal, {}));
        ASSERT_FALSE(walked.back().empty());
      }
      auto from_walks = build_syntax_tree(side.pieces, side.text, {},
                                          RootSelection{all ? nullptr : &keep_pieces, true, &side.outside}, walked,
                                          normal);
      ASSERT_TRUE(from_walks);
      ASSERT_TRUE(join_class_parts(*from_walks, side.text, side.parts));
      expect_same_trees(*from_walks, *from_one);
    }
    const SideParse pieces(side.pieces);
    const auto starts = line_start_offsets(side.text);
    std::vector<std::uint32_t> lines(starts.size());
    for (std::uint32_t i = 0; i < lines.size(); ++i) lines[i] = i;
    EXPECT_EQ(attribute_names_at_line_starts(pieces, side.text, starts, lines),
              attribute_names_at_line_starts(one.get(), side.text, starts, lines));
    for (std::uint32_t offset : starts) {
      ASSERT_EQ(enclosing_declaration_range(pieces, offset, side.text),
                enclosing_declaration_range(one.get(), offset, side.text))
          << "at " << offset;
      const ByteRange line{offset, offset + 1};
      ASSERT_EQ(is_class_attribute_range(pieces, side.text, line), is_class_attribute_range(one.get(), side.text, line))
          << "at " << offset;
    }
  }
  expect_same_as_whole_trees(c.path, c.old_text, c.new_text);
}

INSTANTIATE_TEST_SUITE_P(Cases, InPieces, ::testing::ValuesIn(pieces_cases()),
                         [](const ::testing::TestParamInfo<PiecesCase>& info) { return std::string(info.param.name); });

// A long class with three one-token edits among its unchanged members,
// which stand in the trees as leaves: where the matching gives the class's
// body another partner than the whole trees' pairs of their own would
// need, those leaves would read as removed and added again. The reply is
// the whole trees' all the same.
TEST(InChunks, MembersLeftOutReadAsTheWholeTreesDo) {
  const std::string old_text = bench::real_source_text("python", 9000);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < old_text.size();) {
    const std::size_t end = std::min(old_text.find('\n', at), old_text.size());
    lines.push_back(old_text.substr(at, end - at));
    at = end + 1;
  }
  // One-based line numbers, the text each reads, and what it becomes.
  const struct {
    std::size_t line;
    const char *from, *to;
  } edits[] = {{4067, "(-1)", "(-2)"}, {6356, "== 1", "== 2"}, {6834, "self._sign", "self.q__sign"}};
  for (const auto& edit : edits) {
    ASSERT_LT(edit.line, lines.size());
    std::string& line = lines[edit.line - 1];
    const std::size_t at = line.find(edit.from);
    ASSERT_NE(at, std::string::npos) << line;
    line.replace(at, std::string(edit.from).size(), edit.to);
  }
  std::string new_text;
  for (std::size_t i = 0; i < lines.size(); ++i) new_text += lines[i] + (i + 1 < lines.size() ? "\n" : "");
  const auto chunks = chunks_of("m.py", old_text, new_text);
  ASSERT_TRUE(chunks);
  EXPECT_FALSE(chunks->old_members.empty());
  expect_same_as_whole_trees("m.py", old_text, new_text);
}

// Languages whose lines at the margin may carry on what came before are
// never cut: a Markdown paragraph's second line is such a line.
TEST(InChunks, LanguagesThatDoNotCut) {
  for (const char* language : {"markdown", "yaml", "html", "xml", "json", "toml", "php"})
    EXPECT_FALSE(parses_in_chunks(language)) << language;
  for (const char* language : {"python", "typescript", "rust", "go", "java", "c"})
    EXPECT_TRUE(parses_in_chunks(language)) << language;
}

}  // namespace
}  // namespace quaverlin::semantic_diff
