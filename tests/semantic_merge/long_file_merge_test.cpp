// Long files take the merge's threaded and incremental paths (each side
// parsed from the base's parse, or from scratch beside it, trees built and
// matched on threads of their own): the outcome is the one a short file
// gets. Each merge runs twice, as the second run may take the other path.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "semantic_merge/conflict_blocks.hpp"
#include "semantic_merge/file_merge.hpp"
#include "semantic_merge/merge_check.hpp"
#include "semantic_merge/text_merge.hpp"
#include "semantic_merge/three_way_parse.hpp"

namespace quaverlin::semantic_merge {
namespace {

std::string function(int i, const std::string& tail = "") {
  return "def f" + std::to_string(i) + "(x):\n    return x + " + std::to_string(i) + tail + "\n";
}

std::string module(int count, int edited, const std::string& tail) {
  std::string out;
  for (int i = 0; i < count; ++i) out += function(i, i == edited ? tail : "");
  return out;
}

constexpr int kFunctions = 2000;  // some 60 KB

TEST(LongFileMerge, BothSidesAddingOneNameFarApartIsAConflict) {
  const std::string base = module(kFunctions, -1, "");
  const std::string helper_a = "def helper(x):\n    return x\n";
  const std::string helper_b = "def helper(x):\n    return -x\n";
  std::string ours = base, theirs = base;
  ours.insert(ours.find("def f100("), helper_a);
  theirs.insert(theirs.find("def f1900("), helper_b);
  for (int run = 0; run < 2; ++run) {
    const auto out = merge_file_three_way("m.py", base, ours, theirs);
    EXPECT_FALSE(out.clean) << "run " << run;
  }
}

// On a slow machine the check's parses may not end in time: the merge is
// then no clean one, whatever the line merge said.
TEST(LongFileMerge, AMergeTheCheckCannotFinishInTimeIsNotSound) {
  const std::string base = module(kFunctions, -1, "");
  std::string ours = base, theirs = base;
  ours.insert(ours.find("def f100("), "def helper(x):\n    return x\n");
  theirs.insert(theirs.find("def f1900("), "def helper(x):\n    return -x\n");
  std::string merged = ours;
  merged.insert(merged.find("def f1900("), "def helper(x):\n    return -x\n");
  const auto rushed = check_merged_text("python", base, ours, theirs, merged, nullptr, std::chrono::milliseconds(0));
  EXPECT_FALSE(rushed.sound);
  EXPECT_EQ(rushed.reason, "the merged text could not be checked in time");
  const auto checked = check_merged_text("python", base, ours, theirs, merged);
  EXPECT_FALSE(checked.sound);
  EXPECT_EQ(checked.reason, "the merged text defines `helper` twice");
}

TEST(LongFileMerge, OneEditOnBothSidesIsTheOnlyConflict) {
  const std::string base = module(kFunctions, -1, "");
  std::string ours = module(kFunctions, 1000, " + 1"), theirs = module(kFunctions, 1000, " + 2");
  // Edits of their own elsewhere, which merge.
  ours.replace(ours.find(function(10)), function(10).size(), function(10, " * 3"));
  theirs.replace(theirs.find(function(1990)), function(1990).size(), function(1990, " * 4"));
  for (int run = 0; run < 2; ++run) {
    const auto out = merge_file_three_way("m.py", base, ours, theirs);
    ASSERT_FALSE(out.clean) << "run " << run;
    ASSERT_TRUE(out.report) << "run " << run;
    int manual = 0;
    for (const auto& hunk : out.report->hunks) {
      if (hunk.resolution.state != ResolutionState::manual) continue;
      ++manual;
      EXPECT_NE(hunk.base_text.find("x + 1000"), std::string::npos) << hunk.base_text;
    }
    EXPECT_EQ(manual, 1) << "run " << run;
  }
}

TEST(LongFileMerge, FunctionsAddedOnOneSideAndEditsOnTheOtherMerge) {
  const std::string base = module(kFunctions, -1, "");
  std::string ours = base;
  for (int at : {1700, 900, 300}) ours.insert(ours.find("def f" + std::to_string(at) + "("), "def added" + std::to_string(at) + "(x):\n    return [x]\n");
  const std::string theirs = module(kFunctions, 1200, " - 1");
  std::string expected = ours;
  expected.replace(expected.find(function(1200)), function(1200).size(), function(1200, " - 1"));
  for (int run = 0; run < 2; ++run) {
    const auto out = merge_file_three_way("m.py", base, ours, theirs);
    EXPECT_TRUE(out.clean) << "run " << run;
    EXPECT_EQ(out.merged_text, std::optional<std::string>(expected)) << "run " << run;
  }
}

// The check of a long merged text reads the stretches around its hunks:
// its verdict is the one a parse of the whole text gives. Each case edits a
// long file in the first quarter (ours) and the last (theirs), or as its
// texts say ("before item 10|before item 50") among 60 filler items.
struct AroundHunksCase {
  const char* name;
  const char* path;
  const char* item;     // the filler item, `{0}` its number
  const char* base_at;  // what stands before filler item 10, "|", and before item 50
  const char* ours_at;
  const char* theirs_at;
  bool sound;
};

std::string filled(const AroundHunksCase& c, std::string_view first, std::string_view second) {
  std::string out;
  for (int i = 0; i < 60; ++i) {
    if (i == 10) out += first;
    if (i == 50) out += second;
    out += fmt::format(fmt::runtime(c.item), i);
  }
  return out;
}

std::pair<std::string, std::string> halves(const char* text) {
  const std::string_view all(text);
  const auto bar = all.find('|');
  return {std::string(all.substr(0, bar)), bar == std::string_view::npos ? "" : std::string(all.substr(bar + 1))};
}

TEST(LongFileMerge, TheCheckAroundTheHunksGivesTheWholeParsesVerdict) {
  const AroundHunksCase cases[] = {
      {"functions added apart", "m.py", "def f{0}(x):\n    return x + {0}\n\n\n", "|",
       "def added_a(x):\n    return [x]\n\n\n|", "|def added_b(x):\n    return (x,)\n\n\n", true},
      {"one name added on both sides", "m.py", "def f{0}(x):\n    return x + {0}\n\n\n", "|",
       "def helper(x):\n    return [x]\n\n\n|", "|def helper(x):\n    return (x,)\n\n\n", false},
      {"a renamed function meets an added one", "m.py", "def f{0}(x):\n    return x + {0}\n\n\n",
       "def g(x):\n    return x\n\n\n|", "def h(x):\n    return x\n\n\n|", "def g(x):\n    return x\n\n\n|def h(x):\n    return 0\n\n\n",
       false},
      {"a method added in a class", "m.py", "def f{0}(x):\n    return x + {0}\n\n\n",
       "class C:\n    def a(self):\n        return 1\n\n\n|",
       "class C:\n    def a(self):\n        return 1\n\n    def b(self):\n        return [2]\n\n\n|",
       "class C:\n    def a(self):\n        return 1\n\n\n|def added(x):\n    return {x}\n\n\n", true},
      {"a method added twice in a class", "m.py", "def f{0}(x):\n    return x + {0}\n\n\n",
       "class C:\n    def a(self):\n        return 1\n\n    def z(self):\n        return 0\n\n\n|",
       "class C:\n    def b(self):\n        return [2]\n\n    def a(self):\n        return 1\n\n    def z(self):\n        return 0\n\n\n|",
       "class C:\n    def a(self):\n        return 1\n\n    def z(self):\n        return 0\n\n    def b(self):\n        return (3,)\n\n\n|",
       false},
      {"C functions added apart", "m.c", "static int f{0}(int x) {{\n  return x + {0};\n}}\n\n", "|",
       "static int added_a(int x) {\n  return x * 2;\n}\n\n|", "|static int added_b(int x) {\n  return (x - 1);\n}\n\n", true},
      // Ours comments out a stretch; theirs puts a comment inside it, whose
      // end closes ours' comment early.
      {"a comment inside a commented-out stretch", "m.c", "static int f{0}(int x) {{\n  return x + {0};\n}}\n\n",
       "int keep_a;\n|int keep_b;\nint keep_c;\nint keep_d;\n", "/*\nint keep_a;\n|int keep_b;\nint keep_c;\nint keep_d;\n*/\n",
       "int keep_a;\n|int keep_b; /* the last */\nint keep_c;\nint keep_d;\n", false},
      // Where the base does not parse, neither side's edit can be held to
      // parsing.
      {"an edit of a line the base cannot parse", "m.c", "static int f{0}(int x) {{\n  return x + {0};\n}}\n\n",
       "int broken = ;\n|", "int broken = ; /* still */\n|", "int broken = ;\n|int added_b;\n", true},
      {"an edit inside a string that reads as code", "m.py", "def f{0}(x):\n    return x + {0}\n\n\n",
       "DOC = \"\"\"\ndef fake():\n    pass\n\"\"\"\n|", "DOC = \"\"\"\ndef fake():\n    return (1\n\"\"\"\n|",
       "DOC = \"\"\"\ndef fake():\n    pass\n\"\"\"\n|def added(x):\n    return [x]\n\n\n", true},
      {"a function added whose name stands elsewhere", "m.py", "def f{0}(x):\n    return x + {0}\n\n\n",
       "|# see helper\n\n\n", "def helper(x):\n    return [x]\n\n\n|# see helper\n\n\n",
       "|# see helper\n\n\ndef added(x):\n    return (x,)\n\n\n", true},
      {"C++ under a preprocessor condition", "m.cpp", "int f{0}(int x) {{ return x + {0}; }}\n",
       "#if defined(A)\nint a;\n|#endif\n", "#if defined(A)\nint a;\nint b();\n|#endif\n",
       "#if defined(A)\nint a;\n|int c();\n#endif\n", true},
      {"TypeScript functions added apart", "m.ts", "export function f{0}(x: number): number {{\n  return x + {0};\n}}\n\n",
       "|", "export function a(x: number): number[] {\n  return [x];\n}\n\n|",
       "|export const b = (x: number) => `${x}`;\n\n", true},
      {"TypeScript name added on both sides", "m.ts", "export function f{0}(x: number): number {{\n  return x + {0};\n}}\n\n",
       "|", "export function same(x: number): number[] {\n  return [x];\n}\n\n|",
       "|export function same(x: number): number[] {\n  return [x, x];\n}\n\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [base_first, base_second] = halves(c.base_at);
    const auto [ours_first, ours_second] = halves(c.ours_at);
    const auto [theirs_first, theirs_second] = halves(c.theirs_at);
    const std::string base = filled(c, base_first, base_second);
    const std::string ours = filled(c, ours_first, ours_second);
    const std::string theirs = filled(c, theirs_first, theirs_second);
    const auto out = merge_file_three_way(c.path, base, ours, theirs);
    EXPECT_EQ(out.clean, c.sound) << out.description << "\n" << out.merged_text.value_or("");
  }
}

// A JSON object of `lines` entries; ours and theirs change every 100th
// one differently, each a conflict block.
struct JsonTriple {
  std::string base, ours, theirs;
};
JsonTriple json_with_conflicts(int lines, int every = 100) {
  JsonTriple t{"{\n", "{\n", "{\n"};
  for (int i = 0; i < lines; ++i) {
    auto line = [&](int v) { return fmt::format("  \"key{}\": {{\"a\": {}, \"b\": [1, 2, {}]}},\n", i, i, v); };
    t.base += line(3);
    t.ours += line(i % every ? 3 : 4);
    t.theirs += line(i % every ? 3 : 5);
  }
  for (auto* s : {&t.base, &t.ours, &t.theirs}) *s += "  \"end\": 0\n}\n";
  return t;
}

// Under the sanitizers (TSan runs the parse many times slower) a smaller
// file, so that its parses end well within the merge's deadline on a busy
// machine too; the speed is the benchmark's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kManyEntries = 1200;
#else
constexpr int kManyEntries = 6000;
#endif

// Many blocks in a long file (three hundred in six thousand entries) come
// out as the three of a file of three hundred do, and the text is the line
// merge's with its blocks left for a person.
TEST(LongFileMerge, ManyConflictBlocksResolveAsAFewDo) {
  const auto few = json_with_conflicts(300);
  const auto small = merge_file_three_way("big.json", few.base, few.ours, few.theirs);
  ASSERT_TRUE(small.report);
  ASSERT_EQ(small.report->hunks.size(), 3u);
  const auto& like = small.report->hunks[0];
  ASSERT_TRUE(like.node_kind.has_value());
  const auto many = json_with_conflicts(kManyEntries, 20);
  const auto out = merge_file_three_way("big.json", many.base, many.ours, many.theirs);
  EXPECT_FALSE(out.clean);
  ASSERT_TRUE(out.report);
  EXPECT_FALSE(out.report->text_fallback);
  ASSERT_EQ(out.report->hunks.size(), static_cast<std::size_t>(kManyEntries / 20));
  for (const auto& hunk : out.report->hunks) {
    EXPECT_EQ(hunk.hunk_class, like.hunk_class);
    EXPECT_EQ(hunk.description, like.description);
    EXPECT_EQ(hunk.resolution.state, ResolutionState::manual);
    EXPECT_EQ(hunk.node_kind, like.node_kind);
  }
  EXPECT_EQ(out.report->merged_text, text_merge_three_way(many.base, many.ours, many.theirs).text);
}

// Every node of the tree in pre-order.
std::vector<SyntaxNodeId> all_nodes_in_order(const SyntaxTree& tree) {
  std::vector<SyntaxNodeId> out;
  if (tree.size() == 0) return out;
  std::vector<SyntaxNodeId> stack{0};
  while (!stack.empty()) {
    const SyntaxNodeId id = stack.back();
    stack.pop_back();
    out.push_back(id);
    const auto& children = tree[id].children;
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

// The covering node found by descending through the children is the one a
// walk over every node finds: the last in pre-order that covers the range.
TEST(LongFileMerge, CoveringNodeByDescentIsTheWholeWalksOne) {
  for (const auto& [language, text] : std::vector<std::pair<std::string, std::string>>{
           {"json", "{\"a\": [1, {\"b\": 2}], \"c\": \"\"}\n"},
           {"python", "def f(x):\n    if x:\n        return g(x, 1)\n    return 0\n\nclass C:\n    y = []\n"}}) {
    SCOPED_TRACE(language);
    const auto parse = parse_three_way(language, text, text, text);
    ASSERT_TRUE(parse);
    const auto all = all_nodes_in_order(parse->base);
    for (std::size_t start = 0; start <= text.size(); ++start) {
      for (std::size_t end = start; end <= text.size(); ++end) {
        std::optional<SyntaxNodeId> walked;
        for (SyntaxNodeId id : all) {
          const auto [s, e] = parse->base[id].range;
          if (s <= start && e >= end) walked = id;
        }
        ASSERT_EQ(smallest_named_node_covering(parse->base, 0, start, end), walked) << start << ".." << end;
      }
    }
  }
}

}  // namespace
}  // namespace quaverlin::semantic_merge
