// Every grammar of the build loads into the runtime and parses a small,
// clean sample of its language.

#include <gtest/gtest.h>

#include <ostream>

#include "semantic_diff/languages.hpp"
#include "semantic_diff/parse.hpp"
#include "semantic_diff/semantic_diff.hpp"

namespace quaverlin::semantic_diff {
namespace {

struct Sample {
  const char* language;
  const char* path;
  const char* text;
};

// Failures and test lists show the case by its name.
void PrintTo(const Sample& c, std::ostream* os) { *os << c.language; }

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

TEST_P(GrammarSample, LoadsParsesAndDiffsOnTheSyntaxPath) {
  const auto& s = GetParam();
  ASSERT_EQ(language_for_path(s.path), std::optional<std::string_view>(s.language));
  const TSLanguage* grammar = grammar_for_language(s.language);
  ASSERT_NE(grammar, nullptr) << "grammar missing from the build";
  auto version = ts_language_abi_version(grammar);
  EXPECT_GE(version, 13u);
  EXPECT_LE(version, 15u);
  auto tree = parse_source(grammar, s.text);
  ASSERT_NE(tree, nullptr) << "sample does not parse cleanly";
  auto diff = compute_semantic_diff(s.path, s.text, s.text);
  EXPECT_EQ(diff.diff_mode, "semantic");
  EXPECT_FALSE(diff.fallback_reason.has_value());
  EXPECT_TRUE(diff.operations.empty());
}

INSTANTIATE_TEST_SUITE_P(AllLanguages, GrammarSample, ::testing::ValuesIn(kSamples),
                         [](const ::testing::TestParamInfo<Sample>& info) { return std::string(info.param.language); });

TEST(GrammarTable, CoversEveryLanguageOfTheExtensionTable) {
  EXPECT_EQ(supported_languages().size(), 36u);
  EXPECT_EQ(std::size(kSamples), 36u);
  for (auto name : supported_languages()) EXPECT_NE(grammar_for_language(name), nullptr) << name;
  EXPECT_EQ(grammar_for_language("ts"), nullptr);
  EXPECT_EQ(grammar_for_language("Rust"), nullptr);
  EXPECT_EQ(grammar_for_language("c_sharp"), nullptr);
  EXPECT_EQ(grammar_for_language(""), nullptr);
}

}  // namespace
}  // namespace quaverlin::semantic_diff
