#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support/real_sources.hpp"
#include "semantic_diff/languages.hpp"
#include "semantic_diff/line_scopes.hpp"
#include "semantic_diff/parse.hpp"
#include "semantic_diff/semantic_diff.hpp"
#include "semantic_diff/syntax_tree.hpp"

namespace quaverlin::semantic_diff {
namespace {

using Scopes = std::vector<std::optional<std::string>>;

TreePtr parse_as(std::string_view path, std::string_view text) {
  const auto language = language_for_path(path);
  return language ? parse_source(grammar_for_language(*language), text) : nullptr;
}

// Each scope's name written to every row it spans, node after node in
// pre-order, so that the last one written over a row (the innermost) stays.
Scopes every_row_named_in_turn(const TSTree* parse, std::string_view text, std::uint32_t first_row,
                               std::uint32_t end_row) {
  Scopes scopes(end_row > first_row ? end_row - first_row : 0);
  for_each_node_preorder(parse, [&](TSNode node) {
    const auto name = scope_name(parse, node, text);
    if (!name) return;
    const std::uint32_t from = std::max(ts_node_start_point(node).row, first_row);
    const std::uint32_t to = std::min(ts_node_end_point(node).row + 1, end_row);
    for (std::uint32_t row = from; row < to; ++row) scopes[row - first_row] = std::string(*name);
  });
  return scopes;
}

std::uint32_t row_count(std::string_view text) {
  return static_cast<std::uint32_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// `depth` functions, each inside the one before: f0 holds f1, which holds
// f2, and so on, each closing on a line of its own.
std::string nested_functions(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += fmt::format("function f{}() {{\n", i);
  for (int i = 0; i < depth; ++i) text += "}\n";
  return text;
}

TEST(LineScopes, NameTheInnermostScopeOfEachRow) {
  struct Case {
    const char* path;
    const char* text;
    std::vector<const char*> scopes;  // nullptr: none
  } cases[] = {
      // The inner function ends on a row the outer one goes on on.
      {"a.js", "function a() {\n  function b() {\n  } x();\n}\n", {"a", "b", "b", "a", nullptr}},
      // Of two scopes on one row, the later one.
      {"b.js", "function a() {} function b() {}\nlet c = 1;\n", {"b", nullptr, nullptr}},
      {"c.py", "class A:\n    def m(self): pass\n    def n(self): pass\n", {"A", "m", "n", nullptr}},
      {"d.py",
       "class A:\n    def m(self):\n        return 1\n    x = 2\ny = 3\n",
       {"A", "m", "m", "A", nullptr, nullptr}},
      {"e.ts", "class K {\n  m() {\n    const f = function () {};\n  }\n}\n", {"K", "m", "m", "m", "K", nullptr}},
      {"f.go", "package p\n\nfunc (t T) M() int {\n\treturn 1\n}\n", {nullptr, nullptr, "M", "M", "M", nullptr}},
  };
  for (const auto& c : cases) {
    auto tree = parse_as(c.path, c.text);
    ASSERT_NE(tree, nullptr) << c.path;
    Scopes want;
    for (const char* s : c.scopes) want.push_back(s ? std::optional<std::string>(s) : std::nullopt);
    EXPECT_EQ(compute_line_scopes(tree.get(), c.text), want) << c.path;
    EXPECT_EQ(line_scopes_until(tree.get(), c.text, std::nullopt, nullptr), want) << c.path;
  }
}

// Each row is named once, however many scopes around it: a chain of
// nested functions, each spanning most of the file, costs as many names as
// the file has rows, and each row still gets its innermost function.
TEST(LineScopes, NameEachRowOnceHoweverDeepTheScopesNest) {
  const int depth = 20'000;
  const std::string text = nested_functions(depth);
  auto tree = parse_as("n.js", text);
  ASSERT_NE(tree, nullptr);
  LineScopes scopes(tree.get(), text);
  for_each_node_preorder(tree.get(), [&](TSNode node) { scopes.visit(node); });
  const Scopes got = scopes.take();
  ASSERT_EQ(got.size(), 2u * depth + 1);
  EXPECT_EQ(scopes.rows_named(), 2u * depth);
  // Row i opens f{i}; row depth + j closes f{depth - 1 - j}, the innermost
  // function still open there.
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(got[i], std::optional<std::string>(fmt::format("f{}", i))) << i;
    ASSERT_EQ(got[depth + i], std::optional<std::string>(fmt::format("f{}", depth - 1 - i))) << depth + i;
  }
  EXPECT_FALSE(got.back().has_value());
}

// The rows' scopes are those of writing each scope's name over its rows in
// turn, on real files of several languages, for every row and for stretches
// of rows.
TEST(LineScopes, SameAsEachScopeWrittenOverItsRowsInTurn) {
  struct Text {
    std::string path, text;
  };
  std::vector<Text> texts;
  const char* source = std::getenv("QUAVERLIN_TEST_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  for (const auto& pair : std::filesystem::directory_iterator(std::filesystem::path(source) /
                                                              "tests/semantic_diff/npm_pairs")) {
    if (!pair.is_directory()) continue;
    for (const char* side : {"old", "new"}) {
      for (const auto& file : std::filesystem::directory_iterator(pair.path() / side)) {
        std::ifstream in(file.path(), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        texts.push_back({file.path().filename().string(), out.str()});
      }
    }
  }
  for (const char* language : {"python", "typescript", "c"}) {
    std::string text = bench::real_source_text(language, 3'000);
    if (!text.empty()) texts.push_back({fmt::format("m.{}", bench::real_source_extension(language)), std::move(text)});
  }
  texts.push_back({"n.js", nested_functions(300)});
  texts.push_back({"a.js", "function a() {\n  function b() {\n  } x();\n}\nfunction c() {} function d() {}\n"});
  std::size_t parsed = 0, named = 0;
  for (const auto& t : texts) {
    auto tree = parse_as(t.path, t.text);
    if (!tree) continue;  // no grammar for it, or it does not parse
    ++parsed;
    const std::uint32_t rows = row_count(t.text);
    const Scopes want = every_row_named_in_turn(tree.get(), t.text, 0, rows);
    named += static_cast<std::size_t>(std::ranges::count_if(want, [](const auto& s) { return s.has_value(); }));
    EXPECT_EQ(compute_line_scopes(tree.get(), t.text), want) << t.path;
    EXPECT_EQ(line_scopes_until(tree.get(), t.text, std::nullopt, nullptr), want) << t.path;
    // Stretches of rows: from the start, inside, to past the end, empty.
    const std::pair<std::uint32_t, std::uint32_t> stretches[] = {
        {0, rows / 3}, {rows / 3, 2 * rows / 3}, {rows / 2, rows + 2}, {rows / 2, rows / 2}, {rows + 1, rows + 5}};
    for (const auto& [first, end] : stretches) {
      EXPECT_EQ(line_scopes_until(tree.get(), t.text, first, end, std::nullopt, nullptr),
                every_row_named_in_turn(tree.get(), t.text, first, end))
          << t.path << " rows " << first << " to " << end;
    }
  }
  // The texts held scopes to find.
  EXPECT_GE(parsed, 10u);
  EXPECT_GT(named, 1'000u);
}

// A walk beside a diff gives up on its stop flag or its deadline, with no
// scopes, and without them finds them all.
TEST(LineScopes, AWalkGivesUpOnItsStopOrDeadline) {
  const std::string text = nested_functions(50);
  auto tree = parse_as("n.js", text);
  ASSERT_NE(tree, nullptr);
  const Scopes whole = compute_line_scopes(tree.get(), text);
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  struct Case {
    const char* name;
    std::optional<Deadline> deadline;
    bool stopped;
    bool found;
  } cases[] = {
      {"no limit", std::nullopt, false, true},
      {"deadline ahead", far, false, true},
      {"stopped", far, true, false},
      {"deadline passed", past, false, false},
  };
  for (const auto& c : cases) {
    const std::atomic<bool> stop{c.stopped};
    const auto all = line_scopes_until(tree.get(), text, c.deadline, &stop);
    const auto some = line_scopes_until(tree.get(), text, 10, 20, c.deadline, &stop);
    EXPECT_EQ(all.has_value(), c.found) << c.name;
    EXPECT_EQ(some.has_value(), c.found) << c.name;
    if (!all || !some) continue;
    EXPECT_EQ(*all, whole) << c.name;
    EXPECT_EQ(*some, Scopes(whole.begin() + 10, whole.begin() + 20)) << c.name;
  }
}

}  // namespace
}  // namespace quaverlin::semantic_diff
