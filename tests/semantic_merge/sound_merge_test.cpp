// A merge that is called clean must be right: each case is the smallest
// form of a merge that once came out clean and wrong. Where a correct merged
// text exists it is given, and a clean outcome must equal it; where none is
// given, the only sound outcome is a conflict.

#include <gtest/gtest.h>

#include "semantic_merge/file_merge.hpp"
#include "semantic_merge/keyed_lines.hpp"
#include "semantic_merge/side_hunks.hpp"
#include "support/small_stack.hpp"

namespace quaverlin::semantic_merge {
namespace {

using Opt = std::optional<std::string>;

// One row of the SoundMerge tables. The texts are C string literals with their line ends written
// out, since a final line end or a single space is often the very thing under test. A new row
// needs its fields in this order, because the tables fill them by position and ours and theirs
// have the same type.
struct SoundCase {
  // Becomes the last part of the test's name through the lambda at the end of each table.
  // GoogleTest takes only letters, digits and underscores there, and two rows of one table may not
  // share a name.
  const char* name;
  // Handed to the merge as it stands, and the rows differ in it on purpose: notes.txt stands for
  // plain text, go.mod and board.dts for formats read by their keys. The test itself writes no
  // file of that name, as the contents come from the three fields below.
  const char* path;
  const char* base;
  const char* ours;
  const char* theirs;
  // A row that writes {} here gets an absent value, not an empty text, and so demands a conflict.
  // A row whose correct result were an empty file would have to give an empty string literal
  // instead.
  Opt right;  // the one correct clean result, when there is one
};

// Carries no state of its own. It ties the one test body below to the tables that follow, each of
// which is registered under a prefix of its own, so a row runs under a name such as
// Separators/SoundMerge.IsRightOrAConflict/JsonLastElementDeleted. Two tables for this fixture may
// not share a prefix.
class SoundMerge : public ::testing::TestWithParam<SoundCase> {};

// Three outcomes are told apart in order: a conflict passes at once, a clean result fails if the
// row allows none, and otherwise the merged text must match to the byte. The order matters, as the
// later checks make sense only for a clean outcome.
TEST_P(SoundMerge, IsRightOrAConflict) {
  const auto& c = GetParam();
  const auto out = merge_file_three_way(c.path, std::string(c.base), std::string(c.ours), std::string(c.theirs));
  // A conflict passes even where the row gives a right text, so these tables catch wrong merges
  // but not merges that give up too early. A case that has to come out clean belongs in the
  // BothSidesAdd table, whose test checks the outcome in both directions.
  if (!out.clean) return;
  // This has to stop the test before the comparison below. An absent right equals an absent
  // merged_text, so a clean outcome that carried no text would otherwise pass for a row that
  // demands a conflict.
  ASSERT_TRUE(c.right.has_value()) << "called clean: " << out.description << "\n" << out.merged_text.value_or("");
  // Both sides of the comparison are optionals, so a clean outcome without a text fails against a
  // given right. The message looks at the first hunk only after it has made sure that there is a
  // report and that its hunk list is not empty.
  EXPECT_EQ(out.merged_text, c.right) << out.description << ": "
                                      << (out.report && !out.report->hunks.empty() ? out.report->hunks[0].description
                                                                                    : "");
}

// Ours changes nothing but spaces in these rows, and theirs edits text on the same line or near
// it. In PythonDedentAgainstEditAbove ours takes log(x) out of the loop and theirs turns f(x) into
// g(x). A merge that took the dedent for mere layout would give back theirs' text, which logs once
// for each x and not once at the end. The two plain text rows change one line on both sides with
// no syntax to settle it, so they allow only a conflict.
INSTANTIATE_TEST_SUITE_P(
    Whitespace, SoundMerge,
    ::testing::Values(
        // A dedent that moves a call out of the loop, against an edit of the
        // line above it.
        SoundCase{"PythonDedentAgainstEditAbove", "loop.py",
                  "for x in xs:\n    y = f(x)\n    log(x)\n", "for x in xs:\n    y = f(x)\nlog(x)\n",
                  "for x in xs:\n    y = g(x)\n    log(x)\n", "for x in xs:\n    y = g(x)\nlog(x)\n"},
        SoundCase{"PythonDedentUnderIf", "ret.py",
                  "def f(x):\n    if x:\n        y = 1\n        return 1\n    return 0\n",
                  "def f(x):\n    if x:\n        y = 1\n    return 1\n    return 0\n",
                  "def f(x):\n    z = 2\n    if x:\n        y = 1\n        return 10\n    return 0\n",
                  "def f(x):\n    z = 2\n    if x:\n        y = 1\n    return 10\n    return 0\n"},
        SoundCase{"SpaceInsideAString", "greet.js", "const s = \"Hello,World\";\nconst n = 1;\n",
                  "const s = \"Hello, World\";\nconst n = 1;\n", "const s = \"Hello,World\";\nconst n = 2;\n",
                  "const s = \"Hello, World\";\nconst n = 2;\n"},
        // Scala 3 reads indentation: ours moves the call into the `if`.
        SoundCase{"ScalaIndentIntoIfAgainstInsertAbove", "f.scala",
                  "def f(x: Int) =\n  if x > 0 then\n    println(\"pos\")\n  log(\"done\")\n",
                  "def f(x: Int) =\n  if x > 0 then\n    println(\"pos\")\n    log(\"done\")\n",
                  "def f(x: Int) =\n  if x > 0 then\n    println(\"pos\")\n    println(\"more\")\n  log(\"done\")\n",
                  "def f(x: Int) =\n  if x > 0 then\n    println(\"pos\")\n    println(\"more\")\n    log(\"done\")\n"},
        // Grammars that show only a string's escapes as nodes: the spaces
        // beside them are the string's own text.
        SoundCase{"RSpacesBeforeAnEscape", "m.r", "msg <- paste0(a, \"  \\n\")\n",
                  "msg <- paste0(a, \" \\n\")\n", "msg <- paste0(b, \"  \\n\")\n", "msg <- paste0(b, \" \\n\")\n"},
        SoundCase{"LuaSpacesBetweenEscapes", "m.lua", "s = f(a, \"\\t  \\n\")\n", "s = f(a, \"\\t\\n\")\n",
                  "s = f(b, \"\\t  \\n\")\n", "s = f(b, \"\\t\\n\")\n"},
        SoundCase{"TomlSpacesAfterAnEscape", "c.toml", "sep = [\"\\t  \", 1]\n", "sep = [\"\\t \", 1]\n",
                  "sep = [\"\\t  \", 2]\n", "sep = [\"\\t \", 2]\n"},
        SoundCase{"PerlSpacesAfterAnEscapeInARegex", "m.pl", "f(a) if $s =~ m/\\d  /;\n", "f(a) if $s =~ m/\\d /;\n",
                  "f(b) if $s =~ m/\\d  /;\n", "f(b) if $s =~ m/\\d /;\n"},
        SoundCase{"SpaceRemovedInPlainText", "notes.txt", "line 1\nline 2\nline 3\nline 4\n",
                  "line 1\nline 2\nline3\nline 4\n", "line 1\nline 2\nline 3 fixed typo\nline 4\n", {}},
        SoundCase{"IndentOnlyInPlainText", "notes.txt", "a\nb\nc\n", "a\n  b\nc\n", "a\nB\nc\n", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Formats whose lines define keys: each side adds the same key at another
// place, the line merge joins them, and the key is defined twice where no
// version defined it twice.
INSTANTIATE_TEST_SUITE_P(
    KeyedLines, SoundMerge,
    ::testing::Values(
        SoundCase{"GoModReplaceLines", "go.mod",
                  "module example.com/m\n\ngo 1.21\n\nrequire (\n\tgolang.org/x/net v0.1.0\n\tgolang.org/x/text v0.3.0\n)\n",
                  "module example.com/m\n\ngo 1.21\n\nreplace golang.org/x/net => ../net\n\nrequire (\n\tgolang.org/x/net "
                  "v0.1.0\n\tgolang.org/x/text v0.3.0\n)\n",
                  "module example.com/m\n\ngo 1.21\n\nrequire (\n\tgolang.org/x/net v0.1.0\n\tgolang.org/x/text "
                  "v0.3.0\n)\n\nreplace golang.org/x/net => golang.org/x/net v0.2.0\n",
                  {}},
        SoundCase{"GoModReplaceBlock", "tools/go.mod",
                  "module m\n\nreplace (\n\ta => ../a\n\tb => ../b\n\tc => ../c\n\td => ../d\n)\n",
                  "module m\n\nreplace (\n\ta => ../a\n\tx => ../x1\n\tb => ../b\n\tc => ../c\n\td => ../d\n)\n",
                  "module m\n\nreplace (\n\ta => ../a\n\tb => ../b\n\tc => ../c\n\tx => ../x2\n\td => ../d\n)\n", {}},
        SoundCase{"GoModGodebug", "go.mod",
                  "module m\n\ngodebug (\n\tdefault=go1.21\n\tpanicnil=1\n\thttp2client=0\n)\n",
                  "module m\n\ngodebug (\n\tdefault=go1.21\n\tx509sha1=1\n\tpanicnil=1\n\thttp2client=0\n)\n",
                  "module m\n\ngodebug (\n\tdefault=go1.21\n\tpanicnil=1\n\thttp2client=0\n\tx509sha1=0\n)\n", {}},
        SoundCase{"DevicetreeProperty", "board.dts",
                  "/dts-v1/;\n\n/ {\n\tmodel = \"board\";\n\tuart0: serial@1000 {\n\t\tcompatible = \"ns16550\";\n\t\treg = "
                  "<0x1000 0x100>;\n\t\tclock-frequency = <1843200>;\n\t\tcurrent-speed = <115200>;\n\t};\n};\n",
                  "/dts-v1/;\n\n/ {\n\tmodel = \"board\";\n\tuart0: serial@1000 {\n\t\tcompatible = \"ns16550\";\n\t\tstatus = "
                  "\"okay\";\n\t\treg = <0x1000 0x100>;\n\t\tclock-frequency = <1843200>;\n\t\tcurrent-speed = "
                  "<115200>;\n\t};\n};\n",
                  "/dts-v1/;\n\n/ {\n\tmodel = \"board\";\n\tuart0: serial@1000 {\n\t\tcompatible = \"ns16550\";\n\t\treg = "
                  "<0x1000 0x100>;\n\t\tclock-frequency = <1843200>;\n\t\tstatus = \"disabled\";\n\t\tcurrent-speed = "
                  "<115200>;\n\t};\n};\n",
                  {}},
        SoundCase{"NixAttribute", "default.nix",
                  "{ lib\n, stdenv\n, fetchFromGitHub\n, zlib\n, ...\n}:\n\nstdenv.mkDerivation rec {\n  pname = \"tool\";\n  version = \"1.0\";\n  src = fetchFromGitHub {\n    owner = \"o\";\n    repo = pname;\n    rev = \"v${version}\";\n  };\n  buildInputs = [ zlib ] ++ lib.optionals stdenv.isLinux [ stdenv.cc.cc.lib or null ];\n  patches = [ ./fix-${version}.patch ];\n  meta = with lib; {\n    license = licenses.mit;\n  };\n}\n",
                  "{ lib\n, stdenv\n, fetchFromGitHub\n, zlib\n, ...\n}:\n\nstdenv.mkDerivation rec {\n  pname = \"tool\";\n  version = \"1.0\";\n  doCheck = true;\n  src = fetchFromGitHub {\n    owner = \"o\";\n    repo = pname;\n    rev = \"v${version}\";\n  };\n  buildInputs = [ zlib ] ++ lib.optionals stdenv.isLinux [ stdenv.cc.cc.lib or null ];\n  patches = [ ./fix-${version}.patch ];\n  meta = with lib; {\n    license = licenses.mit;\n  };\n}\n",
                  "{ lib\n, stdenv\n, fetchFromGitHub\n, zlib\n, ...\n}:\n\nstdenv.mkDerivation rec {\n  pname = \"tool\";\n  version = \"1.0\";\n  src = fetchFromGitHub {\n    owner = \"o\";\n    repo = pname;\n    rev = \"v${version}\";\n  };\n  buildInputs = [ zlib ] ++ lib.optionals stdenv.isLinux [ stdenv.cc.cc.lib or null ];\n  patches = [ ./fix-${version}.patch ];\n  doCheck = false;\n  meta = with lib; {\n    license = licenses.mit;\n  };\n}\n",
                  {}},
        SoundCase{"NixFormal", "pkgs/tool.nix",
                  "{ lib\n, stdenv\n, fetchFromGitHub\n, zlib\n, ...\n}:\n\nstdenv.mkDerivation rec {\n  pname = \"tool\";\n  version = \"1.0\";\n  src = fetchFromGitHub {\n    owner = \"o\";\n    repo = pname;\n    rev = \"v${version}\";\n  };\n  buildInputs = [ zlib ] ++ lib.optionals stdenv.isLinux [ stdenv.cc.cc.lib or null ];\n  patches = [ ./fix-${version}.patch ];\n  meta = with lib; {\n    license = licenses.mit;\n  };\n}\n",
                  "{ lib\n, curl\n, stdenv\n, fetchFromGitHub\n, zlib\n, ...\n}:\n\nstdenv.mkDerivation rec {\n  pname = \"tool\";\n  version = \"1.0\";\n  src = fetchFromGitHub {\n    owner = \"o\";\n    repo = pname;\n    rev = \"v${version}\";\n  };\n  buildInputs = [ zlib ] ++ lib.optionals stdenv.isLinux [ stdenv.cc.cc.lib or null ];\n  patches = [ ./fix-${version}.patch ];\n  meta = with lib; {\n    license = licenses.mit;\n  };\n}\n",
                  "{ lib\n, stdenv\n, fetchFromGitHub\n, zlib\n, curl\n, ...\n}:\n\nstdenv.mkDerivation rec {\n  pname = \"tool\";\n  version = \"1.0\";\n  src = fetchFromGitHub {\n    owner = \"o\";\n    repo = pname;\n    rev = \"v${version}\";\n  };\n  buildInputs = [ zlib ] ++ lib.optionals stdenv.isLinux [ stdenv.cc.cc.lib or null ];\n  patches = [ ./fix-${version}.patch ];\n  meta = with lib; {\n    license = licenses.mit;\n  };\n}\n", {}},
        // Newer syntax (the pipe operator) that the grammar does not read:
        // the line merge is all that is left to check.
        SoundCase{"NixAttributeTheGrammarCannotRead", "flake/module.nix",
                  "{\n  names = xs |> map toString;\n  a = 1;\n  b = 2;\n  c = 3;\n}\n",
                  "{\n  names = xs |> map toString;\n  enable = true;\n  a = 1;\n  b = 2;\n  c = 3;\n}\n",
                  "{\n  names = xs |> map toString;\n  a = 1;\n  b = 2;\n  enable = false;\n  c = 3;\n}\n", {}},
        SoundCase{"IniKey", "setup.cfg", "[metadata]\nname = pkg\nversion = 1.0\nlicense = MIT\nauthor = A\n",
                  "[metadata]\nname = pkg\ndescription = one\nversion = 1.0\nlicense = MIT\nauthor = A\n",
                  "[metadata]\nname = pkg\nversion = 1.0\nlicense = MIT\ndescription = two\nauthor = A\n", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Ours deletes the last element of a list and theirs swaps two neighbours elsewhere, so both edits
// can be kept. The trap is the comma: it stands before the deleted element and has to go with it.
// From [1, 2, 3] the result must be [1, 2], where removing the element alone would leave [1, 2, ]
// behind, which JSON does not allow. The first JSON row has both edits on one line, so there a
// merge by lines is not enough.
INSTANTIATE_TEST_SUITE_P(
    Separators, SoundMerge,
    ::testing::Values(
        SoundCase{"JsonLastElementDeleted", "a.json", "{\"a\": [1, 2, 3], \"b\": 1, \"c\": 2}\n",
                  "{\"a\": [1, 2], \"b\": 1, \"c\": 2}\n", "{\"a\": [1, 2, 3], \"c\": 2, \"b\": 1}\n",
                  "{\"a\": [1, 2], \"c\": 2, \"b\": 1}\n"},
        SoundCase{"CLastArgumentDeleted", "a.c",
                  "void g(void) {\n  f(alpha, beta, gamma);\n  a();\n  b();\n}\n",
                  "void g(void) {\n  f(alpha, beta);\n  a();\n  b();\n}\n",
                  "void g(void) {\n  f(alpha, beta, gamma);\n  b();\n  a();\n}\n",
                  "void g(void) {\n  f(alpha, beta);\n  b();\n  a();\n}\n"},
        SoundCase{"JsonLastElementDeletedOverLines", "m.json",
                  "{\n  \"a\": [\n    1,\n    2,\n    3\n  ],\n  \"b\": 1,\n  \"c\": 2\n}\n",
                  "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1,\n  \"c\": 2\n}\n",
                  "{\n  \"a\": [\n    1,\n    2,\n    3\n  ],\n  \"c\": 2,\n  \"b\": 1\n}\n",
                  "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"c\": 2,\n  \"b\": 1\n}\n"},
        // A trailing comma is valid Python: the parse alone cannot catch it.
        SoundCase{"PythonLastArgumentDeleted", "args.py",
                  "x = f(alpha, beta, gamma)\n\n\ndef a():\n    pass\n\n\ndef b():\n    pass\n",
                  "x = f(alpha, beta)\n\n\ndef a():\n    pass\n\n\ndef b():\n    pass\n",
                  "x = f(alpha, beta, gamma)\n\n\ndef b():\n    pass\n\n\ndef a():\n    pass\n",
                  "x = f(alpha, beta)\n\n\ndef b():\n    pass\n\n\ndef a():\n    pass\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both sides bring in the same name, and no row gives a right text: keeping both declares the name
// once too often, and dropping one loses a side's work. In GoImportRenamedAgainstInserted ours
// turns io into strings while theirs inserts strings above io, so the joined list would read fmt,
// strings, strings. Equal content does not help either: in JsonSameKeyEqualContent both sides add
// d with the value 4, but at different places. In CppOverloadAddedOnBothSidesFarApart the base has
// two functions named f, each side has three, and the joined text would have four.
INSTANTIATE_TEST_SUITE_P(
    Duplicates, SoundMerge,
    ::testing::Values(
        SoundCase{"GoImportRenamedAgainstInserted", "main.go",
                  "package main\n\nimport (\n\t\"fmt\"\n\t\"io\"\n)\n",
                  "package main\n\nimport (\n\t\"fmt\"\n\t\"strings\"\n)\n",
                  "package main\n\nimport (\n\t\"fmt\"\n\t\"strings\"\n\t\"io\"\n)\n", {}},
        SoundCase{"TomlSameKeyAddedTwice", "Cargo.toml", "[package]\nname = \"x\"\nversion = \"1\"\nlicense = \"MIT\"\n",
                  "[package]\nname = \"x\"\nedition = \"2021\"\nversion = \"1\"\nlicense = \"MIT\"\n",
                  "[package]\nname = \"x\"\nversion = \"1\"\nlicense = \"MIT\"\nedition = \"2018\"\n", {}},
        SoundCase{"JsonSameKeyEqualContent", "p.json", "{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3\n}\n",
                  "{\n  \"a\": 1,\n  \"d\": 4,\n  \"b\": 2,\n  \"c\": 3\n}\n",
                  "{\n  \"a\": 1,\n  \"b\": 2,\n  \"d\": 4,\n  \"c\": 3\n}\n", {}},
        // Far apart, so only the shared new name tells that the sides meet.
        SoundCase{"JsonSameKeyFarApart", "far.json",
                  "{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3,\n  \"e\": 5,\n  \"f\": 6,\n  \"g\": 7,\n  \"h\": 8\n}\n",
                  "{\n  \"d\": 4,\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3,\n  \"e\": 5,\n  \"f\": 6,\n  \"g\": 7,\n  \"h\": 8\n}\n",
                  "{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3,\n  \"e\": 5,\n  \"f\": 6,\n  \"g\": 7,\n  \"d\": 40,\n  \"h\": 8\n}\n",
                  {}},
        SoundCase{"JavaSameFieldAddedTwice", "A.java",
                  "class A {\n  int a;\n\n  void f() {}\n\n  void g() {}\n}\n",
                  "class A {\n  int a;\n  int count;\n\n  void f() {}\n\n  void g() {}\n}\n",
                  "class A {\n  int a;\n\n  void f() {}\n\n  void g() {}\n  int count;\n}\n", {}},
        SoundCase{"GoSameTypeAddedTwice", "t.go",
                  "package p\n\nfunc A() {}\n\nfunc B() {}\n\nfunc C() {}\n",
                  "package p\n\ntype T struct{}\n\nfunc A() {}\n\nfunc B() {}\n\nfunc C() {}\n",
                  "package p\n\nfunc A() {}\n\nfunc B() {}\n\nfunc C() {}\n\ntype T struct{ n int }\n", {}},
        SoundCase{"PythonSameFunctionAddedTwice", "f.py",
                  "def a():\n    return 1\n\n\ndef b():\n    return 2\n\n\ndef c():\n    return 3\n",
                  "def helper():\n    return 0\n\n\ndef a():\n    return 1\n\n\ndef b():\n    return 2\n\n\ndef c():\n    return 3\n",
                  "def a():\n    return 1\n\n\ndef b():\n    return 2\n\n\ndef c():\n    return 3\n\n\ndef helper():\n    return 9\n",
                  {}},
        SoundCase{"YamlSameKeyAddedTwice", "c.yaml", "a: 1\nb: 2\nc: 3\n", "a: 1\nd: 4\nb: 2\nc: 3\n",
                  "a: 1\nb: 2\nc: 3\nd: 5\n", {}},
        // One name, whatever the parameters are called or what it names:
        // the language declares it once.
        SoundCase{"GoSameFunctionWithOtherParameterNames", "p.go", "package p\n\nfunc a() {}\n",
                  "package p\n\nfunc a() {}\n\nfunc helper(s string) bool { return s == \"\" }\n",
                  "package p\n\nfunc a() {}\n\nfunc helper(str string) bool { return len(str) == 0 }\n", {}},
        SoundCase{"GoSameFunctionFarApartWithOtherParameterNames", "q.go",
                  "package q\n\nfunc a() {}\n\nfunc b() {}\n\nfunc c() {}\n\nfunc d() {}\n",
                  "package q\n\nfunc helper(s string) bool { return s == \"\" }\n\nfunc a() {}\n\nfunc b() {}\n\nfunc "
                  "c() {}\n\nfunc d() {}\n",
                  "package q\n\nfunc a() {}\n\nfunc b() {}\n\nfunc c() {}\n\nfunc d() {}\n\nfunc helper(str string) "
                  "bool { return len(str) == 0 }\n",
                  {}},
        SoundCase{"PythonFunctionAndClassOfOneName", "m.py", "def a():\n    return 1\n",
                  "def a():\n    return 1\n\n\ndef foo():\n    return 2\n",
                  "def a():\n    return 1\n\n\nclass foo:\n    pass\n", {}},
        SoundCase{"CppSameOverloadWithOtherParameterNames", "m.cpp", "void a() {}\n",
                  "void a() {}\n\nint f(int count) { return count; }\n",
                  "void a() {}\n\nint f(int n) { return n + 1; }\n", {}},
        // Overloads the base has already: one more from each side is one
        // more than either side has, the same one twice here.
        SoundCase{"CppOverloadAddedOnBothSidesFarApart", "o.cpp",
                  "int f(int a) { return a; }\n\nint f(double a) { return 1; }\n\nvoid b() {}\n\nvoid c() {}\n",
                  "int f(char c) { return c; }\n\nint f(int a) { return a; }\n\nint f(double a) { return 1; }\n\nvoid "
                  "b() {}\n\nvoid c() {}\n",
                  "int f(int a) { return a; }\n\nint f(double a) { return 1; }\n\nvoid b() {}\n\nvoid c() {}\n\nint "
                  "f(char d) { return d + 1; }\n",
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A version whose last line has no line end keeps it so: the line end the
// line merge gives that line inside a conflict block is none of the file's.
INSTANTIATE_TEST_SUITE_P(
    FinalLine, SoundMerge,
    ::testing::Values(SoundCase{"NoFinalNewline", "notes.txt", "a\nb\n", "a\nb", "a\nb\nc", "a\nb\nc"},
                      SoundCase{"NoFinalCrLf", "notes.txt", "a\r\nb\r\n", "a\r\nb", "a\r\nb\r\nc", "a\r\nb\r\nc"},
                      SoundCase{"NoFinalNewlineWithSyntax", "m.js", "let a = 1;\nlet b = 2;\n",
                                "let a = 1;\nlet b = 2;", "let a = 1;\nlet b = 2;\nlet c = 3;",
                                "let a = 1;\nlet b = 2;\nlet c = 3;"}),
    [](const auto& info) { return std::string(info.param.name); });

// The structural layering once dropped one side's edit: the bullets that
// became plain lines kept, the code block's edit lost, whichever side made
// which change.
constexpr const char* kBullets = "Intro\n- one\n- two\n\n```sh\nmake build\n```\n";
// Differs from kBullets only in the two list lines, which lose their dash and space. The code
// block has to stay the same to the letter, or the rows below would no longer test two edits that
// are independent of each other.
constexpr const char* kPlainLines = "Intro\none\ntwo\n\n```sh\nmake build\n```\n";
// The other edit alone: build becomes test inside the code block, and the bullets stay as they are
// in kBullets.
constexpr const char* kCodeEdited = "Intro\n- one\n- two\n\n```sh\nmake test\n```\n";
// Holds both edits and serves as the expected text whichever side made which. When one of the four
// texts changes, the other three have to follow.
constexpr const char* kBothEdits = "Intro\none\ntwo\n\n```sh\nmake test\n```\n";

// The first two rows are one merge with ours and theirs exchanged, as are the two HTML rows, since
// an edit could be lost on one side only. In the HTML rows the wrapping side indents the paragraph
// by two more spaces while the other adds the space after Hello, and the result needs both. In the
// Kotlin row the operator's place is the edit: a line that starts with - discount is a statement
// of its own, so total would be just price. The moved operator has to survive the new if around
// it.
INSTANTIATE_TEST_SUITE_P(
    Layering, SoundMerge,
    ::testing::Values(SoundCase{"BulletsAgainstCodeEdit", "r.md", kBullets, kCodeEdited, kPlainLines, kBothEdits},
                      SoundCase{"CodeEditAgainstBullets", "r.md", kBullets, kPlainLines, kCodeEdited, kBothEdits},
                      // A change of spacing the tree does not show gives
                      // its side no edit to carry over, yet the page or
                      // the program reads it.
                      SoundCase{"HtmlSpaceAgainstAWrap", "p.html", "<p>\n  Hello<b>world</b>\n</p>\n",
                                "<div class=\"card\">\n  <p>\n    Hello<b>world</b>\n  </p>\n</div>\n",
                                "<p>\n  Hello <b>world</b>\n</p>\n",
                                "<div class=\"card\">\n  <p>\n    Hello <b>world</b>\n  </p>\n</div>\n"},
                      SoundCase{"WrapAgainstAnHtmlSpace", "p.html", "<p>\n  Hello<b>world</b>\n</p>\n",
                                "<p>\n  Hello <b>world</b>\n</p>\n",
                                "<div class=\"card\">\n  <p>\n    Hello<b>world</b>\n  </p>\n</div>\n",
                                "<div class=\"card\">\n  <p>\n    Hello <b>world</b>\n  </p>\n</div>\n"},
                      SoundCase{"KotlinLineBreakAgainstAnIf", "a.kt",
                                "fun f(): Int {\n    val total = price\n        - discount\n    return total\n}\n",
                                "fun f(): Int {\n    if (ok) {\n        val total = price\n            - discount\n"
                                "        return total\n    }\n    return 0\n}\n",
                                "fun f(): Int {\n    val total = price -\n        discount\n    return total\n}\n",
                                "fun f(): Int {\n    if (ok) {\n        val total = price -\n            discount\n"
                                "        return total\n    }\n    return 0\n}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both sides added entries at one place and one side's entries open a new
// table, job or function there: the other side's entries, put after them,
// would belong to it.
INSTANTIATE_TEST_SUITE_P(
    AddedUnderANewParent, SoundMerge,
    ::testing::Values(
        SoundCase{"CargoKeyAfterANewTable", "Cargo.toml", "[package]\nname = \"app\"\n",
                  "[package]\nname = \"app\"\n\n[dependencies]\nserde = \"1\"\n",
                  "[package]\nname = \"app\"\nversion = \"0.2.0\"\n",
                  "[package]\nname = \"app\"\nversion = \"0.2.0\"\n\n[dependencies]\nserde = \"1\"\n"},
        SoundCase{"WorkflowKeyAfterANewJob", ".github/workflows/ci.yml",
                  "jobs:\n  build:\n    steps:\n      - run: make\n",
                  "jobs:\n  build:\n    steps:\n      - run: make\n  deploy:\n    steps:\n      - run: ship\n",
                  "jobs:\n  build:\n    steps:\n      - run: make\n    timeout-minutes: 5\n",
                  "jobs:\n  build:\n    steps:\n      - run: make\n    timeout-minutes: 5\n  deploy:\n    steps:\n"
                  "      - run: ship\n"},
        SoundCase{"PythonMethodAfterANewFunction", "m.py", "class A:\n    def a(self):\n        return 1\n",
                  "class A:\n    def a(self):\n        return 1\n\n\ndef top():\n    return 2\n",
                  "class A:\n    def a(self):\n        return 1\n\n    def b(self):\n        return 3\n",
                  "class A:\n    def a(self):\n        return 1\n\n    def b(self):\n        return 3\n\n\ndef top():\n"
                  "    return 2\n"},
        SoundCase{"YamlKeyAfterANewMapping", "c.yaml", "a:\n  x: 1\n", "a:\n  x: 1\nb:\n  z: 1\n",
                  "a:\n  x: 1\n  y: 3\n", "a:\n  x: 1\n  y: 3\nb:\n  z: 1\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Spacing that decides how the tokens group: an assignment or a command, a
// test or a word, a negative argument or a subtraction, a value returned or
// a statement after the return.
INSTANTIATE_TEST_SUITE_P(
    SpacingThatGroupsTokens, SoundMerge,
    ::testing::Values(
        SoundCase{"ShellAssignment", "y.sh", "x = 1\necho $x\n", "x=1\necho $x\n", "x = 1\necho \"$x\"\n",
                  "x=1\necho \"$x\"\n"},
        SoundCase{"ShellAssignmentOnTheirSide", "y.sh", "x = 1\necho $x\n", "x = 1\necho \"$x\"\n", "x=1\necho $x\n",
                  "x=1\necho \"$x\"\n"},
        SoundCase{"ShellTestBrackets", "t.sh", "if [\"$x\" = \"y\"]; then\n  echo yes\nfi\n",
                  "if [ \"$x\" = \"y\" ]; then\n  echo yes\nfi\n", "if [\"$x\" = \"y\"]; then\n  echo ok\nfi\n",
                  "if [ \"$x\" = \"y\" ]; then\n  echo ok\nfi\n"},
        SoundCase{"RubyNegativeArgument", "x.rb", "def f\n  puts -1\n  x = 2\nend\n", "def f\n  puts - 1\n  x = 2\nend\n",
                  "def f\n  puts -1\n  x = 3\nend\n", "def f\n  puts - 1\n  x = 3\nend\n"},
        SoundCase{"JavaScriptLineEndAfterReturn", "r.js", "function f(x) {\n  return x + 1\n}\n",
                  "function f(x) {\n  return\n  x + 1\n}\n", "function f(x) {\n  log(x)\n  return x + 1\n}\n",
                  "function f(x) {\n  log(x)\n  return\n  x + 1\n}\n"},
        // Markup text shows its spaces between inline elements and inside
        // `<pre>`; Kotlin ends a statement at a line break before an
        // operator; a Julia array literal splits its elements at spaces.
        SoundCase{"HtmlSpaceBetweenInlineElements", "p.html",
                  "<p>\n  <b>Total:</b><span id=\"n\">0</span>\n  <a href=\"/x\">more</a>\n</p>\n",
                  "<p>\n  <b>Total:</b> <span id=\"n\">0</span>\n  <a href=\"/x\">more</a>\n</p>\n",
                  "<p>\n  <b>Total:</b><span id=\"n\">0</span>\n  <a href=\"/y\">more</a>\n</p>\n",
                  "<p>\n  <b>Total:</b> <span id=\"n\">0</span>\n  <a href=\"/y\">more</a>\n</p>\n"},
        SoundCase{"HtmlSpaceBeforeAnInlineElement", "p.html", "<p>\n  Hello<b>world</b>\n  <a href=\"/x\">more</a>\n</p>\n",
                  "<p>\n  Hello <b>world</b>\n  <a href=\"/x\">more</a>\n</p>\n",
                  "<p>\n  Hello<b>world</b>\n  <a href=\"/y\">more</a>\n</p>\n",
                  "<p>\n  Hello <b>world</b>\n  <a href=\"/y\">more</a>\n</p>\n"},
        SoundCase{"HtmlIndentInsidePre", "p.html", "<pre>\n  a\n  b\n</pre>\n", "<pre>\na\n  b\n</pre>\n",
                  "<pre>\n  a\n  c\n</pre>\n", "<pre>\na\n  c\n</pre>\n"},
        SoundCase{"KotlinLineBreakBeforeAnOperator", "a.kt",
                  "fun f(): Int {\n    val total = price\n        - discount\n    return total\n}\n",
                  "fun f(): Int {\n    val total = price -\n        discount\n    return total\n}\n",
                  "fun f(): Int {\n    val total = price\n        - discount\n    return total.coerceAtLeast(0)\n}\n",
                  "fun f(): Int {\n    val total = price -\n        discount\n    return total.coerceAtLeast(0)\n}\n"},
        SoundCase{"JuliaSpaceInAnArrayLiteral", "a.jl", "function f(a)\n    v = [a -1]\n    return v\nend\n",
                  "function f(a)\n    v = [a - 1]\n    return v\nend\n",
                  "function f(a)\n    v = [a -1]\n    return w\nend\n",
                  "function f(a)\n    v = [a - 1]\n    return w\nend\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quaverlin::semantic_merge


namespace quaverlin::semantic_merge {
namespace {

// Text nested deeper than the keyed-lines reader follows (sets, `let`s,
// devicetree nodes) is no text it can vouch for: the merge is a conflict,
// and the reader returns on a small stack, in little memory.
TEST(KeyedLines, DeepNestingIsAConflictNotACrash) {
  // Builds the nested texts at run time, as literals of this size could not be kept in the source.
  // A count of zero gives an empty string.
  auto repeated = [](std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  // The format is stated beside the path because the reader is also called directly, without a
  // path to choose by. The two have to agree in each row, or the direct call and the merge would
  // test different readers.
  struct Case {
    const char* path;
    KeyedFormat format;
    // It has no line break in it, so theirs still differs from the base in one line, however long
    // that line becomes.
    std::string deep;  // a value that fits on line e
  };
  // The first row opens 50000 lets and never closes them, while the other two close each of their
  // 20000 levels. Both shapes matter: a reader may run out of room on the way down, or on the way
  // back up. The texts stay small, with 200001, 180001 and 140000 characters, so it is the depth
  // and not the size that puts the load on the reader.
  const std::vector<Case> cases = {
      {"deep.nix", KeyedFormat::nix, repeated("let ", 50000) + "5"},
      {"sets.nix", KeyedFormat::nix, repeated("{ x = ", 20000) + "5" + repeated("; }", 20000)},
      {"board.dts", KeyedFormat::devicetree, repeated("n { ", 20000) + repeated("}; ", 20000)},
  };
  // One base serves all the formats, as the test needs no valid file of each, only lines that can
  // be told apart. The keys a and e have three unchanged lines between them, so the two edits do
  // not meet as lines, and the conflict has to come from the depth.
  const std::string base = "{\n  a = 1;\n  b = 2;\n  c = 3;\n  d = 4;\n  e = 5;\n}\n";
  std::string ours = base;
  // Five characters are replaced and the semicolon after them stays, which gives the line a = 10;
  // in ours. This ordinary edit is there so that both sides differ from the base and a real merge
  // has to take place.
  ours.replace(ours.find("a = 1"), 5, "a = 10");
  for (const auto& c : cases) {
    // Starts from the base again for each case, so that the nested value of one row does not
    // remain in the next.
    std::string theirs = base;
    theirs.replace(theirs.find("e = 5"), 5, "e = " + c.deep);
    // At 256 * 1024 bytes, 20000 levels leave about 13 bytes of stack for each one, and 50000
    // leave about 5. No function call fits in that, so a reader that calls itself for each level
    // without a limit overflows here, even if it would get through on a normal stack. The direct
    // call to the reader comes first and its result is dropped, as all that counts is that it
    // returns. A failed ASSERT leaves only this lambda, and the loop goes on with the next case.
    quaverlin::testing::run_with_small_stack([&] {
      (void)duplicated_keys(c.format, c.deep);
      // The same text goes through the whole merge on the same small stack, so any other step that
      // follows the nesting is put to the test along with the reader.
      const auto out = merge_file_three_way(c.path, base, ours, theirs);
      ASSERT_FALSE(out.clean) << c.path;
      // Has to hold before the report is read below, since the reason for the conflict is looked
      // up in its hunks.
      ASSERT_TRUE(out.report.has_value()) << c.path;
      // A conflict alone would not prove much, as these odd texts could be refused for other
      // reasons. The wording of the first hunk shows that the depth was the cause, so a change to
      // that message has to be made here too. The at(0) throws on an empty hunk list, where an
      // index would read past its end.
      EXPECT_NE(out.report->hunks.at(0).description.find("too deeply nested to check"), std::string::npos)
          << c.path << ": " << out.report->hunks.at(0).description;
    }, 256 * 1024);
  }
}

// When the syntax check of a clean line merge may be skipped.
TEST(SidesApart, OnlyForDistantEditsThatKeepScopesStringsAndNames) {
  // Eight short lines, each with a name and a value of its own, so that a replacement can aim at
  // one line by its text. The distance between the edited lines is what the first two checks below
  // vary.
  const std::string base = "a = 1\nb = 2\nc = 3\nd = 4\ne = 5\nf = 6\ng = 7\nh = 8\n";
  // Replaces the first place where from stands. The text has to be in the base: if it is not, find
  // gives npos and replace throws std::out_of_range. Each call works on a copy, so the checks do
  // not affect one another.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = base;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The reference for the rest: six unchanged lines between the edits, no new bracket, quote or
  // name, and the same indentation. The refusals below depart from it in one respect each, so a
  // failure points at one rule.
  EXPECT_TRUE(sides_apart(base, with("a = 1", "a = 10"), with("h = 8", "h = 80"), false));
  // One unchanged line, b = 2, stands between the two edits, though nothing else about them
  // differs in kind from the accepted pair above.
  EXPECT_FALSE(sides_apart(base, with("a = 1", "a = 10"), with("c = 3", "c = 30"), false)) << "too close";
  // Ours opens a bracket and theirs closes one. Joined, they match, and the lines from b to g
  // would end up inside a list that neither side wrote. Counting brackets in the joined text would
  // therefore show nothing amiss, and each side has to be looked at by itself.
  EXPECT_FALSE(sides_apart(base, with("a = 1", "a = [1"), with("h = 8", "h = 8]"), false)) << "brackets";
  // One side is enough here: a quote that is opened and not closed can change how the text after
  // it reads, up to the other side's edit and beyond, no matter how far away that is.
  EXPECT_FALSE(sides_apart(base, with("a = 1", "a = \"1"), with("h = 8", "h = 80"), false)) << "a quote";
  // Ours adds x right after a, and theirs adds x right before h. The lines are far apart and
  // harmless one by one, yet the joined text sets x twice.
  EXPECT_FALSE(sides_apart(base, with("a = 1", "a = 1\nx = 0"), with("h = 8", "x = 9\nh = 8"), false)) << "a name";
  // Ours only indents its line here. With true as the last argument that is enough to refuse,
  // since a shift of a line can move it into another scope where indentation has meaning.
  EXPECT_FALSE(sides_apart(base, with("a = 1", "  a = 1"), with("h = 8", "h = 80"), true)) << "indentation";
  // The same two edits as in the check above, with only the last argument changed. The pair shows
  // that it is this argument, and not the added spaces by themselves, that makes the difference.
  EXPECT_TRUE(sides_apart(base, with("a = 1", "  a = 1"), with("h = 8", "h = 80"), false));
}

}  // namespace
}  // namespace quaverlin::semantic_merge

namespace quaverlin::semantic_merge {
namespace {

// Looks like SoundCase but is stricter. There a conflict is always accepted; here the last field
// fixes the outcome, so a row with a text fails if the merge gives up, and a row without one fails
// if the merge comes out clean.
struct AddedCase {
  const char* name;
  const char* path;
  const char* base;
  const char* ours;
  const char* theirs;
  Opt merged;  // absent: a conflict
};

// A fixture of its own, since a parameterized fixture has one parameter type and the rows here are
// of type AddedCase. It holds no state.
class BothSidesAdd : public ::testing::TestWithParam<AddedCase> {};

// Separate named entries added at the same place both go in, ours first;
// anything else added there stays a conflict.
TEST_P(BothSidesAdd, NamedEntriesGoInOursFirst) {
  const auto& c = GetParam();
  // The order of ours and theirs counts in this test, as the expected texts put ours' entries
  // first. With the two exchanged, the JsonKeys row would have to expect c ahead of b.
  const auto out = merge_file_three_way(c.path, std::string(c.base), std::string(c.ours), std::string(c.theirs));
  // Asked of the clean rows as well as the conflicts. The message of the next check reads the
  // report, so the test has to end here if there is none.
  ASSERT_TRUE(out.report.has_value());
  // Compares two truth values, so it fails both for a conflict where a text was expected and for a
  // clean merge where none was. Being an EXPECT, it lets the text below be compared too, and one
  // run shows both differences.
  EXPECT_EQ(out.clean, c.merged.has_value()) << out.report->merged_text;
  // Rows that demand a conflict end here: what the outcome holds as its merged text in that case
  // is left open by this test.
  if (c.merged) {
    EXPECT_EQ(out.merged_text, c.merged);
  }
}

// Rows that must merge stand beside close relatives that must not. JsonKeys adds b and c between a
// and z and gives a, b, c, z, while SameKeyTwice adds b with 2 and with 3 and stays a conflict. In
// Statements the order changes the result: from x = 0, adding 1 and then doubling gives 2, but
// doubling first gives 1. RustEnumWithoutValues has the same trouble unseen: Jump counts as 2 in
// theirs and would become 3 after ours' Store.
INSTANTIATE_TEST_SUITE_P(
    Cases, BothSidesAdd,
    ::testing::Values(
        AddedCase{"JsonKeys", "p.json", "{\n  \"a\": 1,\n  \"z\": 9\n}\n", "{\n  \"a\": 1,\n  \"b\": 2,\n  \"z\": 9\n}\n",
                  "{\n  \"a\": 1,\n  \"c\": 3,\n  \"z\": 9\n}\n",
                  "{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3,\n  \"z\": 9\n}\n"},
        AddedCase{"GoImports", "main.go", "package main\n\nimport (\n\t\"fmt\"\n\t\"os\"\n)\n",
                  "package main\n\nimport (\n\t\"fmt\"\n\t\"io\"\n\t\"os\"\n)\n",
                  "package main\n\nimport (\n\t\"fmt\"\n\t\"net/http\"\n\t\"os\"\n)\n",
                  "package main\n\nimport (\n\t\"fmt\"\n\t\"io\"\n\t\"net/http\"\n\t\"os\"\n)\n"},
        AddedCase{"PythonFunctions", "m.py", "def a():\n    return 1\n",
                  "def a():\n    return 1\n\n\ndef b():\n    return 2\n",
                  "def a():\n    return 1\n\n\ndef c():\n    return 3\n",
                  "def a():\n    return 1\n\n\ndef b():\n    return 2\n\n\ndef c():\n    return 3\n"},
        AddedCase{"SameKeyTwice", "p.json", "{\n  \"a\": 1,\n  \"z\": 9\n}\n", "{\n  \"a\": 1,\n  \"b\": 2,\n  \"z\": 9\n}\n",
                  "{\n  \"a\": 1,\n  \"b\": 3,\n  \"z\": 9\n}\n", {}},
        AddedCase{"Statements", "m.py", "def f():\n    x = 0\n    return x\n",
                  "def f():\n    x = 0\n    x += 1\n    return x\n", "def f():\n    x = 0\n    x *= 2\n    return x\n", {}},
        AddedCase{"IniKeyTwiceInBase", "tox.ini", "[env]\ndeps = a\nx = 1\ny = 2\ndeps = b\n",
                  "[env]\ndeps = a\nx = 10\ny = 2\ndeps = b\n", "[env]\ndeps = a\nx = 1\ny = 2\ndeps = c\n",
                  "[env]\ndeps = a\nx = 10\ny = 2\ndeps = c\n"},
        // A loop's own variable goes out of scope with the loop: two loops
        // may each declare one of the same name.
        AddedCase{"LoopVariablesOfTwoLoops", "m.cpp", "void f() {\n  a();\n  b();\n  c();\n  d();\n}\n",
                  "void f() {\n  a();\n  for (int i = 0; i < 2; ++i) x();\n  b();\n  c();\n  d();\n}\n",
                  "void f() {\n  a();\n  b();\n  c();\n  d();\n  for (int i = 0; i < 3; ++i) y();\n}\n",
                  "void f() {\n  a();\n  for (int i = 0; i < 2; ++i) x();\n  b();\n  c();\n  d();\n"
                  "  for (int i = 0; i < 3; ++i) y();\n}\n"},
        AddedCase{"OneNameDeclaredTwiceInABlock", "m.cpp", "void f() {\n  a();\n  b();\n  c();\n  d();\n}\n",
                  "void f() {\n  a();\n  int i = x(2);\n  b();\n  c();\n  d();\n}\n",
                  "void f() {\n  a();\n  b();\n  c();\n  d();\n  int i = y(3);\n}\n", {}},
        // A name the base declares twice (a property's getter and setter)
        // does not hold back entries added beside it.
        AddedCase{"PythonPropertyPairInTheBase", "p.py",
                  "class A:\n    @property\n    def x(self):\n        return self._x\n\n"
                  "    @x.setter\n    def x(self, v):\n        self._x = v\n",
                  "class A:\n    @property\n    def x(self):\n        return self._x\n\n"
                  "    @x.setter\n    def x(self, v):\n        self._x = v\n"
                  "\n    def b(self):\n        return 2\n",
                  "class A:\n    @property\n    def x(self):\n        return self._x\n\n"
                  "    @x.setter\n    def x(self, v):\n        self._x = v\n"
                  "\n    def c(self):\n        return 3\n",
                  "class A:\n    @property\n    def x(self):\n        return self._x\n\n"
                  "    @x.setter\n    def x(self, v):\n        self._x = v\n"
                  "\n    def b(self):\n        return 2\n\n    def c(self):\n        return 3\n"},
        // Both added at the end, neither with a final line end: ours' last
        // line gets one, as it is no longer last, and the file keeps none.
        AddedCase{"PythonFunctionsWithoutFinalNewline", "m.py", "def a():\n    return 1\n",
                  "def a():\n    return 1\n\n\ndef b():\n    return 2",
                  "def a():\n    return 1\n\n\ndef c():\n    return 3",
                  "def a():\n    return 1\n\n\ndef b():\n    return 2\n\n\ndef c():\n    return 3"},
        AddedCase{"DevicetreeSamePropertyInTwoNodes", "board.dtsi",
                  "/ {\n\ta {\n\t\tx = <1>;\n\t};\n\tb {\n\t\ty = <2>;\n\t};\n};\n",
                  "/ {\n\ta {\n\t\tx = <1>;\n\t\tstatus = \"okay\";\n\t};\n\tb {\n\t\ty = <2>;\n\t};\n};\n",
                  "/ {\n\ta {\n\t\tx = <1>;\n\t};\n\tb {\n\t\ty = <2>;\n\t\tstatus = \"okay\";\n\t};\n};\n",
                  "/ {\n\ta {\n\t\tx = <1>;\n\t\tstatus = \"okay\";\n\t};\n\tb {\n\t\ty = <2>;\n\t\tstatus = \"okay\";\n\t};\n};\n"},
        // New parents on both sides, or ours' entries ahead of theirs' new
        // parent: every entry stays where its side put it.
        AddedCase{"TomlTablesOnBothSides", "Cargo.toml", "[package]\nname = \"app\"\n",
                  "[package]\nname = \"app\"\n\n[dependencies]\nserde = \"1\"\n",
                  "[package]\nname = \"app\"\n\n[features]\ndefault = []\n",
                  "[package]\nname = \"app\"\n\n[dependencies]\nserde = \"1\"\n\n[features]\ndefault = []\n"},
        AddedCase{"TomlKeyAheadOfTheirNewTable", "Cargo.toml", "[package]\nname = \"app\"\n",
                  "[package]\nname = \"app\"\nversion = \"0.2.0\"\n",
                  "[package]\nname = \"app\"\n\n[dependencies]\nserde = \"1\"\n",
                  "[package]\nname = \"app\"\nversion = \"0.2.0\"\n\n[dependencies]\nserde = \"1\"\n"},
        AddedCase{"WorkflowJobsOnBothSides", ".github/workflows/ci.yml",
                  "jobs:\n  build:\n    steps:\n      - run: make\n",
                  "jobs:\n  build:\n    steps:\n      - run: make\n  deploy:\n    steps:\n      - run: ship\n",
                  "jobs:\n  build:\n    steps:\n      - run: make\n  lint:\n    steps:\n      - run: lint\n",
                  "jobs:\n  build:\n    steps:\n      - run: make\n  deploy:\n    steps:\n      - run: ship\n"
                  "  lint:\n    steps:\n      - run: lint\n"},
        // Declarations in a body run in order: theirs' line would read what
        // ours' line did first.
        AddedCase{"JavaLocalsInABody", "C.java", "class C {\n  int run() {\n    int s = n;\n    return s;\n  }\n}\n",
                  "class C {\n  int run() {\n    int s = n;\n    int t = n++;\n    return s;\n  }\n}\n",
                  "class C {\n  int run() {\n    int s = n;\n    int seen = n;\n    return s;\n  }\n}\n", {}},
        AddedCase{"CLocalsInABody", "m.c", "int f(int a) {\n  int x = a;\n  return x;\n}\n",
                  "int f(int a) {\n  int x = a;\n  int b = a * 2;\n  return x;\n}\n",
                  "int f(int a) {\n  int x = a;\n  int c = a + 3;\n  return x;\n}\n", {}},
        AddedCase{"CppLocalsInALambda", "m.cpp", "auto run = [] {\n  auto a = f();\n  return a;\n};\n",
                  "auto run = [] {\n  auto a = f();\n  auto b = step1();\n  return a;\n};\n",
                  "auto run = [] {\n  auto a = f();\n  auto c = step2();\n  return a;\n};\n", {}},
        // Variants carry their order and values: one value twice, or theirs'
        // variant moved to the next number.
        AddedCase{"RustEnumSameDiscriminant", "op.rs", "#[repr(u8)]\npub enum Opcode {\n    Nop = 0,\n    Load = 1,\n}\n",
                  "#[repr(u8)]\npub enum Opcode {\n    Nop = 0,\n    Load = 1,\n    Store = 2,\n}\n",
                  "#[repr(u8)]\npub enum Opcode {\n    Nop = 0,\n    Load = 1,\n    Jump = 2,\n}\n", {}},
        AddedCase{"CEnumSameValue", "c.h", "enum color {\n  RED = 0,\n  GREEN = 1,\n};\n",
                  "enum color {\n  RED = 0,\n  GREEN = 1,\n  BLUE = 2,\n};\n",
                  "enum color {\n  RED = 0,\n  GREEN = 1,\n  BLACK = 2,\n};\n", {}},
        AddedCase{"RustEnumWithoutValues", "op.rs", "pub enum Opcode {\n    Nop,\n    Load,\n}\n",
                  "pub enum Opcode {\n    Nop,\n    Load,\n    Store,\n}\n",
                  "pub enum Opcode {\n    Nop,\n    Load,\n    Jump,\n}\n", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// One block whose entries would move under the other side's new mapping
// stays a conflict; the block beside it still takes both sides' entries.
TEST(BothSidesAddInSeveralBlocks, OnlyTheBlockWhoseEntriesMoveIsAConflict) {
  // The unchanged lines m and n keep the additions under a and those under q apart, so that the
  // merge has two separate places to decide. Without them the two could fall into one block, and
  // the hunk count below would no longer hold.
  const std::string base = "a:\n  x: 1\nm: 0\nn: 0\nq:\n  k: 1\n";
  // After a's entries ours opens a new mapping, b, and under q it adds an ordinary key.
  const std::string ours = "a:\n  x: 1\nb:\n  z: 1\nm: 0\nn: 0\nq:\n  k: 1\n  k2: 2\n";
  // Theirs adds y under a at the place where ours opens b. With ours first the lines would read x,
  // b, z, y, and y would belong to b instead of a. Under q nothing of the kind can happen, as k2
  // and k3 are plain neighbours.
  const std::string theirs = "a:\n  x: 1\n  y: 3\nm: 0\nn: 0\nq:\n  k: 1\n  k3: 3\n";
  const auto out = merge_file_three_way("c.yaml", base, ours, theirs);
  // One open block is enough to make the whole merge a conflict, even though the other block is
  // settled.
  ASSERT_FALSE(out.clean);
  ASSERT_TRUE(out.report.has_value());
  // The count is checked with an ASSERT because the lines below index both hunks. They come in the
  // order of the file: the block under a first, then the one under q.
  ASSERT_EQ(out.report->hunks.size(), 2u) << out.report->merged_text;
  // For the block under a the merge may offer a text, but it must not put it in place by itself.
  // That is why the state is suggested, while the block under q is applied.
  EXPECT_EQ(out.report->hunks[0].hunk_class, HunkClass::overlap_additive);
  EXPECT_EQ(out.report->hunks[0].resolution.state, ResolutionState::suggested);
  EXPECT_EQ(out.report->hunks[1].hunk_class, HunkClass::disjoint_subtree);
  EXPECT_EQ(out.report->hunks[1].resolution.state, ResolutionState::applied);
  // Only the end of the text is compared, as the open block stands further up and its exact form
  // is not the subject here. The end shows that k2 and k3 both went in, ours first, with no
  // conflict marks left around them.
  EXPECT_TRUE(out.report->merged_text.ends_with("q:\n  k: 1\n  k2: 2\n  k3: 3\n")) << out.report->merged_text;
}

}  // namespace
}  // namespace quaverlin::semantic_merge
