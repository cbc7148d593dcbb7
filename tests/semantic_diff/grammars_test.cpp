// Every grammar of the build loads into the runtime and parses a small,
// clean sample of its language.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "semantic_diff/languages.hpp"
#include "semantic_diff/parse.hpp"
#include "semantic_diff/semantic_diff.hpp"

namespace quaverlin::semantic_diff {
namespace {

// Plain string pointers to literals, so the tables below are constant data. The fields are filled
// by position, language then path then text, and the scanner test at the end builds its own rows
// from the same type.
struct Sample {
  // Has to be the exact name that language_for_path gives for the path. It also ends the test's
  // name, so it must be unique among the samples and hold nothing but letters, digits and
  // underscores.
  const char* language;
  // Picks the language and is never opened by these tests: the content comes from the text field.
  const char* path;
  const char* text;
};

// Failures and test lists show the case by its name.
void PrintTo(const Sample& c, std::ostream* os) { *os << c.language; }

// One row per language, 36 in all, a number that the GrammarTable test holds. The path need not
// resemble the language name: hcl is reached through "a.tf".
const Sample kSamples[] = {
    {"bash", "a.sh", "greet() {\n  echo \"hi $1\"\n}\ngreet world\n"},
    {"c", "a.c", "int add(int a, int b) { return a + b; }\n"},
    {"cpp", "a.cpp", "class A { public: int f() const { return 1; } };\n"},
    {"csharp", "a.cs", "class A { int F() { return 1; } }\n"},
    {"css", "a.css", ".a { color: red; }\n"},
    {"dart", "a.dart", "int add(int a, int b) {\n  return a + b;\n}\n"},
    {"elixir", "a.ex", "defmodule A do\n  def f(x), do: x + 1\nend\n"},
    {"fsharp", "a.fs", "let add a b = a + b\n"},
    {"go", "a.go", "package main\n\nfunc add(a, b int) int { return a + b }\n"},
    {"haskell", "a.hs", "add :: Int -> Int -> Int\nadd a b = a + b\n"},
    {"hcl", "a.tf", "resource \"x\" \"y\" {\n  name = \"z\"\n}\n"},
    {"html", "a.html", "<div class=\"a\"><p>Hi</p></div>\n"},
    {"java", "A.java", "class A { int f() { return 1; } }\n"},
    {"javascript", "a.js", "function add(a, b) { return a + b; }\n"},
    {"json", "a.json", "{\"a\": [1, 2, {\"b\": null}]}\n"},
    {"julia", "a.jl", "function add(a, b)\n    a + b\nend\n"},
    {"kotlin", "a.kt", "fun add(a: Int, b: Int): Int = a + b\n"},
    {"lua", "a.lua", "local function add(a, b) return a + b end\n"},
    {"markdown", "a.md", "# Title\n\nSome text.\n\n- item\n"},
    {"nix", "a.nix", "{ pkgs }: { x = 1; y = pkgs.hello; }\n"},
    {"ocaml", "a.ml", "let add a b = a + b\n"},
    {"perl", "a.pl", "sub add { my ($a, $b) = @_; return $a + $b; }\n"},
    {"php", "a.php", "<?php\nfunction add($a, $b) { return $a + $b; }\n"},
    {"python", "a.py", "def add(a, b):\n    return a + b\n"},
    {"r", "a.r", "add <- function(a, b) {\n  a + b\n}\n"},
    {"ruby", "a.rb", "def add(a, b)\n  a + b\nend\n"},
    {"rust", "a.rs", "fn add(a: i32, b: i32) -> i32 { a + b }\n"},
    {"scala", "a.scala", "object A { def add(a: Int, b: Int): Int = a + b }\n"},
    {"solidity", "a.sol", "contract A { function f() public pure returns (uint) { return 1; } }\n"},
    {"swift", "a.swift", "func add(a: Int, b: Int) -> Int { return a + b }\n"},
    {"toml", "a.toml", "[package]\nname = \"x\"\nversion = \"1.0\"\n"},
    {"tsx", "a.tsx", "const A = () => <div className=\"x\">hi</div>;\n"},
    {"typescript", "a.ts", "function add(a: number, b: number): number { return a + b; }\n"},
    {"xml", "a.xml", "<?xml version=\"1.0\"?>\n<root><item id=\"1\"/></root>\n"},
    {"yaml", "a.yaml", "a: 1\nb:\n  - x\n  - y\n"},
    {"zig", "a.zig", "fn add(a: i32, b: i32) i32 {\n    return a + b;\n}\n"},
};

class GrammarSample : public ::testing::TestWithParam<Sample> {};

// Follows one sample along the chain a real diff takes: path to language name, name to grammar,
// grammar to tree, then the diff itself. The ASSERT steps stop the case where the later ones would
// have nothing valid to work on; the EXPECT steps let it go on and report more.
TEST_P(GrammarSample, LoadsParsesAndDiffsOnTheSyntaxPath) {
  const auto& s = GetParam();
  // Compared as optionals, so a path with no language fails here just as one with the wrong
  // language does.
  ASSERT_EQ(language_for_path(s.path), std::optional<std::string_view>(s.language));
  const TSLanguage* grammar = grammar_for_language(s.language);
  // Must come before the version is read, since a name without a grammar gives a null pointer.
  ASSERT_NE(grammar, nullptr) << "grammar missing from the build";
  auto version = ts_language_abi_version(grammar);
  // Both ends count: 13, 14 and 15 pass. A tree-sitter parser refuses a grammar whose ABI version
  // lies outside the range its runtime supports, so a grammar updated past it would load but not
  // parse.
  EXPECT_GE(version, 13u);
  EXPECT_LE(version, 15u);
  auto tree = parse_source(grammar, s.text);
  ASSERT_NE(tree, nullptr) << "sample does not parse cleanly";
  // The same text on both sides must give no operations. That alone would not tell which path the
  // diff took, so the mode and the missing fallback reason are checked as well.
  auto diff = compute_semantic_diff(s.path, s.text, s.text);
  EXPECT_EQ(diff.diff_mode, "semantic");
  EXPECT_FALSE(diff.fallback_reason.has_value());
  EXPECT_TRUE(diff.operations.empty());
}

// The language becomes the end of the test's name, as in
// AllLanguages/GrammarSample.LoadsParsesAndDiffsOnTheSyntaxPath/cpp, which a test filter can
// select. GoogleTest rejects duplicate names and characters such as "+" or "-".
INSTANTIATE_TEST_SUITE_P(AllLanguages, GrammarSample, ::testing::ValuesIn(kSamples),
                         [](const ::testing::TestParamInfo<Sample>& info) { return std::string(info.param.language); });

TEST(GrammarTable, CoversEveryLanguageOfTheExtensionTable) {
  // The table and the samples are held to the same number, so a new language needs a sample row
  // above and both numbers raised here.
  EXPECT_EQ(supported_languages().size(), 36u);
  EXPECT_EQ(std::size(kSamples), 36u);
  // EXPECT rather than ASSERT, so one run names every language that lacks a grammar.
  for (auto name : supported_languages()) EXPECT_NE(grammar_for_language(name), nullptr) << name;
  // The lookup takes exact names, with no short forms, other case or other spelling: "typescript",
  // "rust" and "csharp" are found, the three names here are not.
  EXPECT_EQ(grammar_for_language("ts"), nullptr);
  EXPECT_EQ(grammar_for_language("Rust"), nullptr);
  EXPECT_EQ(grammar_for_language("c_sharp"), nullptr);
  EXPECT_EQ(grammar_for_language(""), nullptr);
}

// Ordinary nix files (a package, a shell, a flake, a let-in with functions
// and interpolated strings) parse with the pinned grammar and take the
// syntax path of the diff.
struct NixFile {
  // Used as the end of the test's name, so the same limits hold as for a sample's language.
  const char* name;
  const char* text;
};

void PrintTo(const NixFile& c, std::ostream* os) { *os << c.name; }

// Each text must parse cleanly as it stands and hold " = " at least once. The first one must have
// a value right after it on the same line, because the test puts its edit there.
const NixFile kNixFiles[] = {
    {"Derivation",
    "{ lib, stdenv, fetchFromGitHub, cmake }:\n"
    "\n"
    "stdenv.mkDerivation rec {\n"
    "  pname = \"hello\";\n"
    "  version = \"2.12\";\n"
    "  src = fetchFromGitHub {\n"
    "    owner = \"example\";\n"
    "    repo = pname;\n"
    "    rev = \"v${version}\";\n"
    "    sha256 = \"0000000000000000000000000000000000000000000000000000\";\n"
    "  };\n"
    "  nativeBuildInputs = [ cmake ];\n"
    "  meta = with lib; {\n"
    "    description = \"A program that says hello\";\n"
    "    license = licenses.gpl3Plus;\n"
    "    platforms = platforms.unix;\n"
    "  };\n"
    "}\n"},
    {"LetInWithInterpolation",
    "let\n"
    "  pkgs = import <nixpkgs> { };\n"
    "  greeting = name: \"Hello, ${name}!\";\n"
    "  inherit (pkgs) lib;\n"
    "in\n"
    "{\n"
    "  message = greeting \"world\";\n"
    "  numbers = builtins.map (x: x * 2) [ 1 2 3 ];\n"
    "  enabled = if lib.versionAtLeast \"2.0\" \"1.0\" then true else false;\n"
    "}\n"},
    {"ShellWithIndentedString",
    "{ pkgs ? import <nixpkgs> {} }:\n"
    "pkgs.mkShell {\n"
    "  buildInputs = [ pkgs.python3 pkgs.nodejs ];\n"
    "  shellHook = ''\n"
    "    echo \"entering shell\"\n"
    "    export PATH=$PWD/bin:$PATH\n"
    "    echo ${pkgs.python3.version}\n"
    "  '';\n"
    "}\n"},
    {"PatternsPathsAndEscapes",
    "# A comment\n"
    "/* block comment */\n"
    "{ lib\n"
    ", stdenv\n"
    ", fetchurl\n"
    ", withDocs ? false\n"
    ", ...\n"
    "}@args:\n"
    "\n"
    "let\n"
    "  inherit (lib) optional optionals;\n"
    "  version = \"1.2.3\";\n"
    "  escaped = \"a \\\"quoted\\\" \\${not} $$ here\";\n"
    "  indented = ''\n"
    "    line with ''${escaped}\n"
    "    and ''' triple\n"
    "    ${lib.concatStringsSep \", \" [ \"a\" \"b\" ]}\n"
    "  '';\n"
    "  url = https://example.org/foo.tar.gz;\n"
    "  num = -1.5e3;\n"
    "  hasIt = args ? withDocs;\n"
    "  imp = true -> false;\n"
    "  list = [ 1 ] ++ [ 2 ];\n"
    "  sel = args.foo or \"default\";\n"
    "  home = ~/config;\n"
    "  lookup = <nixpkgs/lib>;\n"
    "in\n"
    "stdenv.mkDerivation {\n"
    "  pname = \"thing\";\n"
    "  inherit version;\n"
    "  src = fetchurl {\n"
    "    url = \"mirror://gnu/thing/thing-${version}.tar.gz\";\n"
    "    hash = \"sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\";\n"
    "  };\n"
    "  buildInputs = optional withDocs stdenv.cc ++ optionals (!withDocs) [ ];\n"
    "  postInstall = ''\n"
    "    mkdir -p $out/share\n"
    "    cp -r docs $out/share/ || true\n"
    "  '';\n"
    "  passthru.tests = { };\n"
    "  meta = {\n"
    "    homepage = \"https://example.org\";\n"
    "    maintainers = with lib.maintainers; [ ];\n"
    "  };\n"
    "}\n"},
    {"Flake",
    "{\n"
    "  description = \"A flake\";\n"
    "  inputs.nixpkgs.url = \"github:NixOS/nixpkgs/nixos-unstable\";\n"
    "  inputs.flake-utils.url = \"github:numtide/flake-utils\";\n"
    "  outputs = { self, nixpkgs, flake-utils }:\n"
    "    flake-utils.lib.eachDefaultSystem (system:\n"
    "      let pkgs = nixpkgs.legacyPackages.${system};\n"
    "      in {\n"
    "        packages.default = pkgs.hello;\n"
    "        devShells.default = pkgs.mkShell { packages = [ pkgs.cmake pkgs.ninja ]; };\n"
    "      });\n"
    "}\n"},
};

class NixGrammar : public ::testing::TestWithParam<NixFile> {};

// Parses the text as it is first, so that a failure there is told apart from one caused by the
// edit, then diffs it against a copy with a single changed line.
TEST_P(NixGrammar, ParsesOrdinaryFilesAndDiffsThemBySyntax) {
  const std::string text = GetParam().text;
  ASSERT_NE(parse_source(grammar_for_language("nix"), text), nullptr) << "does not parse cleanly";
  // One value changed: the diff stays on the syntax path and shows it.
  const auto at = text.find(" = ");
  // Without this stop, a text lacking " = " would still be edited: npos + 3 wraps round to 2, and
  // the insertion would land near the start of the text.
  ASSERT_NE(at, std::string::npos);
  std::string edited = text;
  // The 3 steps over " = " to the start of the value. In the first file, pname = "hello"; becomes
  // pname = lib.id "hello"; which is still valid nix. The text is only parsed, never evaluated, so
  // lib need not be in scope.
  edited.insert(at + 3, "lib.id ");
  const auto diff = compute_semantic_diff("default.nix", text, edited);
  EXPECT_EQ(diff.diff_mode, "semantic");
  // The reason is read only when the check fails, which is just when there is one to read.
  EXPECT_FALSE(diff.fallback_reason.has_value()) << *diff.fallback_reason;
  // The insertion holds no line break, so one line differs: it counts once as added and once as
  // deleted.
  EXPECT_EQ(diff.additions, 1u);
  EXPECT_EQ(diff.deletions, 1u);
}

INSTANTIATE_TEST_SUITE_P(Files, NixGrammar, ::testing::ValuesIn(kNixFiles),
                         [](const ::testing::TestParamInfo<NixFile>& info) { return std::string(info.param.name); });

// Texts that once reached undefined behaviour in a grammar's own scanner
// (found by fuzzing; the sanitizer builds report a relapse).
TEST(GrammarScanners, ReadTextsThatOnceTrippedThem) {
  // Both put a postfix "!" at the end of an expression, followed directly by a closing brace in
  // one and by a line break in the other. The exact characters matter, so reformatting these texts
  // would change what the scanner reads.
  const Sample texts[] = {
      {"swift", "a.swift", "func f(b: Int?) -> Int { return b!}\n"},
      {"swift", "a.swift", "let x = try! f()\nlet y = a!\n"},
  };
  // The parse result is dropped on purpose: a null tree is accepted, since what counts is that the
  // scanner runs over the text. The diff mode is not checked either, so a fallback passes as long
  // as equal texts show no changed lines.
  for (const auto& t : texts) {
    ASSERT_NE(grammar_for_language(t.language), nullptr);
    (void)parse_source(grammar_for_language(t.language), t.text);
    auto diff = compute_semantic_diff(t.path, t.text, t.text);
    EXPECT_EQ(diff.additions + diff.deletions, 0u) << t.text;
  }
}

}  // namespace
}  // namespace quaverlin::semantic_diff
