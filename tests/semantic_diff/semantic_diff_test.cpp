#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "json/write.hpp"
#include "records/json_text.hpp"
#include "semantic_diff/languages.hpp"
#include "semantic_diff/member_leaves.hpp"
#include "semantic_diff/parse.hpp"
#include "semantic_diff/semantic_diff.hpp"
#include "semantic_diff/step_deadline.hpp"
#include "semantic_diff/summary.hpp"
#include "semantic_diff/syntax_tree.hpp"
#include "semantic_diff/tree_queries.hpp"

namespace quaverlin::semantic_diff {
namespace {

TEST(LanguageForPath, UsesTheExtensionWhateverItsCase) {
  struct Case {
    const char* path;
    const char* language;  // nullptr: none
  } cases[] = {{"src/lib.rs", "rust"}, {"lib.RS", "rust"},        {"analysis.R", "r"},  {"notes.t", "perl"},  {"page.phtml", "php"},
               {"main.tfvars", "hcl"}, {"icon.svg", "xml"},      {"Makefile", nullptr}, {".gitignore", nullptr},
               {"a.tar.gz", nullptr},  {"x/y.component.tsx", "tsx"}};
  for (const auto& c : cases) {
    auto got = language_for_path(c.path);
    if (c.language) EXPECT_EQ(got, std::optional<std::string_view>(c.language)) << c.path;
    else EXPECT_FALSE(got.has_value()) << c.path;
  }
}

// Siblings after an inserted declaration keep their order: nothing moved.
TEST(ComputeSemanticDiff, AnInsertionDoesNotMoveTheSiblingsAfterIt) {
  const std::string old_text = "def a():\n    return 1\n\n\ndef b():\n    return 2\n\n\ndef c():\n    return 3\n";
  const std::string new_text = "def z():\n    return 0\n\n\n" + old_text;
  const auto d = compute_semantic_diff("m.py", old_text, new_text);
  EXPECT_TRUE(d.moves.empty());
  for (const auto& op : d.operations) EXPECT_NE(op.kind, "move") << op.description;
}

TEST(ComputeSemanticDiff, NamesTheReasonOfTheFallback) {
  struct Case {
    const char* path;
    const char* reason;
  } cases[] = {{"Makefile", "unsupported_lang:(none)"},
               {".gitignore", "unsupported_lang:(none)"},
               {"lib.RSX", "unsupported_lang:RSX"},
               {"a.tar.gz", "unsupported_lang:gz"}};
  for (const auto& c : cases) {
    auto d = compute_semantic_diff(c.path, "a\n", "b\n");
    EXPECT_EQ(d.diff_mode, "token");
    EXPECT_EQ(d.fallback_reason, std::optional<std::string>(c.reason)) << c.path;
  }
  auto broken = compute_semantic_diff("m.py", "def f():\n    return 1\n", "def f(:\n    return 1\n");
  EXPECT_EQ(broken.fallback_reason, std::optional<std::string>("ast_failed:python"));
  EXPECT_TRUE(broken.operations.empty());
  EXPECT_TRUE(broken.change_ranges.empty());
  EXPECT_TRUE(broken.old_scopes.empty());
  EXPECT_FALSE(broken.aligned_lines.empty());
  EXPECT_NE(broken.fallback_detail.value_or("").find("does not parse"), std::string::npos);
}

// Past the size the syntax view reads, the answer says so in words.
TEST(ComputeSemanticDiff, SaysWhyALargeFileIsShownLineByLine) {
  DiffBudget budget;
  budget.max_syntax_bytes = 64;
  const auto d = compute_semantic_diff("m.py", std::string(100, '#') + "\nx = 1\n", "x = 2\n", budget);
  EXPECT_EQ(d.fallback_reason, std::optional<std::string>("ast_failed:python"));
  EXPECT_EQ(d.fallback_detail, std::optional<std::string>("a side holds 107 bytes, more than the 64 bytes read as syntax"));
}

// Functions nested in one another: within the trees' depth the old side's
// scopes (found beside the trees) name each line's innermost function;
// nested past it the file is shown line by line, and the diff answers once
// the trees are given up (the scopes' walk stops with them).
TEST(ComputeSemanticDiff, NamesTheScopesOfNestedFunctionsOrGivesUpPastTheDepth) {
  auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += fmt::format("function nested_number_{}() {{\n", i);
    for (int i = 0; i < depth; ++i) text += "}\n";
    return text;
  };
  const std::string within = nested(400);
  const auto d = compute_semantic_diff("n.js", within, within + "x;\n");
  EXPECT_EQ(d.diff_mode, "semantic");
  ASSERT_EQ(d.old_scopes.size(), 801u);
  for (int i = 0; i < 400; ++i) {
    EXPECT_EQ(d.old_scopes[i], std::optional<std::string>(fmt::format("nested_number_{}", i))) << i;
    EXPECT_EQ(d.old_scopes[400 + i], std::optional<std::string>(fmt::format("nested_number_{}", 399 - i))) << 400 + i;
  }
  // The same rows, and the added one outside every function.
  ASSERT_EQ(d.new_scopes.size(), 802u);
  EXPECT_TRUE(std::equal(d.old_scopes.begin(), d.old_scopes.begin() + 800, d.new_scopes.begin()));
  EXPECT_FALSE(d.new_scopes[800].has_value());

  const std::string past = nested(20'000);
  const auto deep = compute_semantic_diff("n.js", past, past + "x;\n");
  EXPECT_EQ(deep.fallback_reason, std::optional<std::string>("ast_failed:javascript"));
  EXPECT_TRUE(deep.old_scopes.empty());
  EXPECT_EQ(std::ranges::count_if(deep.aligned_lines,
                                  [](const AlignedLinePair& row) {
                                    return row.kind == "added" && row.new_line && row.new_line->content == "x;";
                                  }),
            1);
}

// A grammar that keeps text unparsed (Markdown's blocks) matches every node
// of a changed paragraph: the lines show the change. A change of layout
// alone stays the syntax path's.
TEST(ComputeSemanticDiff, TextChangesTheTreeDoesNotSeeShowInTheLines) {
  auto added = compute_semantic_diff("README.md", "hello\n", "hello\nworld\n");
  EXPECT_NE(format_semantic_diff_summary(added).find("Added blocks:\n  \xE2\x80\xA2 new L2-2\n"), std::string::npos)
      << format_semantic_diff_summary(added);
  auto layout = compute_semantic_diff("m.py", "x = [1,2]\n", "x = [1, 2]\n");
  EXPECT_EQ(layout.diff_mode, "semantic");
  EXPECT_FALSE(layout.fallback_reason.has_value());
}

TEST(ComputeSemanticDiff, WritesTheJsonFormItsReadersExpect) {
  auto d = compute_semantic_diff("src/lib.rs", "fn a() {}\n", "fn a() {}\nfn b() {}\n");
  EXPECT_EQ(d.diff_mode, "semantic");
  EXPECT_EQ(d.old_scopes.size(), 2u);
  EXPECT_EQ(d.new_scopes.size(), 3u);
  auto text = to_json_text(d);
  EXPECT_EQ(text.find("fallback_reason"), std::string::npos);
  EXPECT_EQ(text.find("move_id"), std::string::npos);
  EXPECT_NE(text.find("\"old_line\":null"), std::string::npos);
  EXPECT_EQ(text.rfind("{\"path\":\"src/lib.rs\",\"old_content\"", 0), 0u);
  auto fallback = to_json_text(compute_semantic_diff("x.txt", "a", "b"));
  EXPECT_NE(fallback.find("\"fallback_reason\":\"unsupported_lang:txt\""), std::string::npos);
}

TEST(ComputeSemanticDiff, EmptiesContentsPastTheLimitButDiffsEverything) {
  std::string at_limit(kContentLimit, 'a');
  auto kept = compute_semantic_diff("x.txt", at_limit, "b");
  EXPECT_FALSE(kept.content_truncated);
  EXPECT_EQ(kept.old_content.size(), kContentLimit);
  std::string lines;
  while (lines.size() <= kContentLimit) lines += "some line of text\n";
  auto cut = compute_semantic_diff("x.txt", lines, "b\n");
  EXPECT_TRUE(cut.content_truncated);
  EXPECT_TRUE(cut.old_content.empty());
  EXPECT_TRUE(cut.new_content.empty());
  std::size_t old_rows = 0;
  for (const auto& r : cut.aligned_lines) old_rows += r.old_line ? 1 : 0;
  EXPECT_EQ(old_rows, lines.size() / 18);
}

// The rows show their lines from the diff's own copy of the texts: the
// caller's texts may go, and the diff and its view may be moved (a short
// text moves with its string, so a line can stand nowhere else).
TEST(ComputeSemanticDiff, RowsKeepTheirLinesOnceTheCallersTextsAreGone) {
  std::string long_text;
  while (long_text.size() <= kContentLimit) long_text += "some line of text\n";
  struct Case {
    const char* path;
    std::string old_text, new_text;
  };
  const std::vector<Case> cases{
      {"short.py", "x = 1\n", "x = 2\n"},
      {"lib.py", "def f(a):\n    return a + 1\n\ndef g():\n    pass\n",
       "def g():\n    pass\n\ndef f(a):\n    return a + 2\n"},
      {"notes.txt", "a\nb\nc\n", "a\nB\nc\nd\n"},
      {"big.txt", long_text, "b\n" + long_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string whole_json = to_json_text(compute_semantic_diff(c.path, c.old_text, c.new_text));
    const std::string view_json = records::json_text(view_of(compute_semantic_diff(c.path, c.old_text, c.new_text)));
    auto old_text = std::make_unique<std::string>(c.old_text);
    auto new_text = std::make_unique<std::string>(c.new_text);
    auto diff = std::make_unique<SemanticFileDiff>(compute_semantic_diff(c.path, *old_text, *new_text));
    // Overwritten in place first, so that a line still read from them reads
    // other bytes even where the freed memory is left as it was.
    std::ranges::fill(*old_text, '#');
    std::ranges::fill(*new_text, '#');
    old_text.reset();
    new_text.reset();
    SemanticFileDiff moved = std::move(*diff);
    diff.reset();
    // Compared whole, not printed: a failure would print megabytes.
    EXPECT_TRUE(to_json_text(moved) == whole_json) << "the diff's reply changed";
    auto view = std::make_unique<SemanticDiffView>(view_of(SemanticFileDiff(moved)));
    moved = SemanticFileDiff{};
    const SemanticDiffView view_moved = std::move(*view);
    view.reset();
    EXPECT_TRUE(records::json_text(view_moved) == view_json) << "the view's reply changed";
  }
}

TEST(LineScopes, NameTheInnermostDeclaration) {
  std::string text = "class A:\n    def m(self):\n        return 1\n    x = 2\ny = 3\n";
  auto tree = parse_source(grammar_for_language("python"), text);
  ASSERT_NE(tree, nullptr);
  auto scopes = compute_line_scopes(tree.get(), text);
  ASSERT_EQ(scopes.size(), 6u);
  EXPECT_EQ(scopes[0], std::optional<std::string>("A"));
  EXPECT_EQ(scopes[1], std::optional<std::string>("m"));
  EXPECT_EQ(scopes[2], std::optional<std::string>("m"));
  EXPECT_EQ(scopes[3], std::optional<std::string>("A"));
  EXPECT_FALSE(scopes[4].has_value());
}

// The hash is SipHash-1-3 with zero keys of the text with each white space
// run read as one space, whatever the lengths of the runs between spaces
// (words of any length land on any offset of the hash's eight-byte words).
TEST(SyntaxTree, HashesAsSipHashOfTheTextWithOneSpacePerRun) {
  struct Case {
    std::string text, collapsed;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"", "", 0xd1fba762150c532cULL},
      {"def f(self, x):", "def f(self, x):", 0xa18e802d10e1471aULL},
      {"  def\tf(self,\n\n   x):  ", " def f(self, x): ", 0x28ef6407e102ed58ULL},
      {"abcdefgh", "abcdefgh", 0x3f7b849c0b8e35eaULL},
      {"abcdefghi", "abcdefghi", 0xf89b34a3d11eb6e5ULL},
      {"return self._cache[key] if key else None  # changed", "return self._cache[key] if key else None # changed",
       0xb2e3338ce15506d3ULL},
      {"a b c d e f g h i j k l m n o p q r s t u v w x y z", "a b c d e f g h i j k l m n o p q r s t u v w x y z",
       0xa116c0c9f5c4533eULL},
      {"x\r\n\fy", "x y", 0x422cb75322f5285bULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalized_text_hash(c.text, 0, static_cast<std::uint32_t>(c.text.size())), c.hash) << c.text;
    EXPECT_EQ(sip_hash13(c.collapsed), c.hash) << c.collapsed;
  }
}

// Long texts (a class, a module) too: words of every length between runs
// of white space of every kind and length, so that a run or a word falls on
// every offset; the text as it reads, one space per run, is made alongside.
TEST(SyntaxTree, HashesLongTextsAsTheyReadWithOneSpacePerRun) {
  const std::string runs[] = {" ", "\t", "\n", "    ", "\r\n        ", "\f", " \t \n\n\n          "};
  for (std::size_t words : {1u, 40u, 97u, 400u}) {
    std::string text = "  ", collapsed = " ";
    for (std::size_t w = 0; w < words; ++w) {
      const std::string word = std::string(1 + w % 13, static_cast<char>('a' + w % 26)) + (w % 5 == 0 ? "\xc3\xa9" : "");
      text += word;
      collapsed += word;
      text += runs[w % std::size(runs)];
      collapsed += ' ';
    }
    EXPECT_EQ(normalized_text_hash(text, 0, static_cast<std::uint32_t>(text.size())), sip_hash13(collapsed))
        << words << " words";
    // Without the leading run: the first byte is no space.
    EXPECT_EQ(normalized_text_hash(text, 2, static_cast<std::uint32_t>(text.size())), sip_hash13(collapsed.substr(1)))
        << words << " words";
  }
}

// A tree hashes every node as normalized_text_hash hashes the node's own
// text: runs of white space of every kind inside, around and between
// nodes, nested nodes that share their bounds, and texts that end in a run.
TEST(SyntaxTree, HashesEveryNodeAsItsOwnText) {
  struct Case {
    std::string language, text;
  };
  const Case cases[] = {
      {"python", "class A:\n    def f(self,  x):\n\t\treturn   x  # changed\n\n\n    y = [1,\n         2]\n"},
      {"python", "x = 1\r\n\r\nif x:\r\n    print( 'a  b' ,\f x )\r\n   \r\n"},
      {"python", "def g():\n    '''doc   string\n\n    more'''\n    return {\n  'k' :   [ ]  }\n  \t "},
      {"rust", "fn main() {\n    let  v =\tvec![1,  2 ];\n\n    // note\n}\n\n\n"},
      {"typescript", "export  class C {\n  m( a :number ) { return a  +  1 }\n}\n"},
      {"json", "{ \"a\" :\n\n [ 1 ,\t2 ] }"},
  };
  for (const auto& c : cases) {
    auto parse = parse_source(grammar_for_language(c.language), c.text);
    ASSERT_TRUE(parse) << c.text;
    auto tree = build_syntax_tree(parse.get(), c.text);
    ASSERT_TRUE(tree) << c.text;
    for (const auto& node : tree->nodes) {
      EXPECT_EQ(node.subtree_hash, normalized_text_hash(c.text, node.range.first, node.range.second))
          << c.language << " " << node.kind_text << " [" << node.range.first << ", " << node.range.second << ")";
    }
  }
}

// A long text of top-level items, one of them a class holding far more
// nodes than the rest: large enough that a build walks it on several
// threads, and splits the class to do so.
std::string long_python_text() {
  std::string text = "import os\n\n";
  auto functions = [&](int from) {
    for (int f = from; f < from + 300; ++f) {
      text += fmt::format("def f{}(a, b):\n    if a:\n        return [a,  b, {}]\n    return {{'k': b}}\n\n", f, f);
    }
  };
  functions(0);
  text += "class Big:\n    '''doc\tstring'''\n";
  for (int m = 0; m < 600; ++m) {
    text += fmt::format("    def m{}(self, x):\n        if x > {}:\n            for y in x:\n", m, m);
    text += "                self.v = (y, x)  # note\n        return self.v\n\n";
  }
  functions(300);
  text += "\n@decorated\ndef last():\n    s = 'caf\xc3\xa9 \xff'\n    return s\n";
  return text;
}

// Every field of every node, the lists by what they hold.
void expect_same_trees(const SyntaxTree& a, const SyntaxTree& b) {
  ASSERT_EQ(a.size(), b.size());
  auto same = [](auto x, auto y) { return std::ranges::equal(x, y); };
  for (SyntaxNodeId id = 0; id < a.size(); ++id) {
    const SyntaxNode& x = a[id];
    const SyntaxNode& y = b[id];
    ASSERT_EQ(x.kind_text, y.kind_text) << id;
    EXPECT_EQ(x.leaf_text, y.leaf_text) << id;
    EXPECT_EQ(x.subtree_hash, y.subtree_hash) << id;
    EXPECT_EQ(x.parent, y.parent) << id;
    EXPECT_EQ(x.range, y.range) << id;
    EXPECT_TRUE(same(x.children, y.children)) << id;
    EXPECT_TRUE(same(x.tokens, y.tokens)) << id;
    EXPECT_TRUE(same(x.separators, y.separators)) << id;
    EXPECT_EQ(x.token_hash, y.token_hash) << id;
    EXPECT_EQ(x.separator_hash, y.separator_hash) << id;
  }
}

// A tree built on several threads is the tree one walk builds (a visit
// keeps the walk on one thread): whole, with root children left out,
// with outside children among its own, and at its limits.
TEST(SyntaxTree, BuiltOnThreadsAsInOneWalk) {
  const std::string text = long_python_text();
  const TSLanguage* python = grammar_for_language("python");
  auto parse = parse_source(python, text);
  ASSERT_TRUE(parse);
  ASSERT_GT(ts_node_descendant_count(ts_tree_root_node(parse.get())), 24u * 1024);
  const std::function<void(TSNode)> in_order = [](TSNode) {};
  auto both = [&](const TSTree* p, const TreeBuildLimits& limits, const RootSelection& selection) {
    return std::pair{build_syntax_tree(p, text, limits, {}, selection),
                     build_syntax_tree(p, text, limits, in_order, selection)};
  };
  {
    auto [threaded, walked] = both(parse.get(), {}, {});
    ASSERT_TRUE(threaded && walked);
    expect_same_trees(*threaded, *walked);
    for (const auto& node : threaded->nodes) {
      EXPECT_EQ(node.subtree_hash, normalized_text_hash(text, node.range.first, node.range.second));
    }
    // At the node limit it builds; one node fewer, it does not.
    TreeBuildLimits limits;
    limits.max_nodes = threaded->size();
    EXPECT_TRUE(build_syntax_tree(parse.get(), text, limits));
    limits.max_nodes = threaded->size() - 1;
    EXPECT_FALSE(build_syntax_tree(parse.get(), text, limits));
    limits.max_nodes = 1'000'000;
    limits.max_depth = 4;
    EXPECT_FALSE(build_syntax_tree(parse.get(), text, limits));
    EXPECT_FALSE(build_syntax_tree(parse.get(), text, limits, in_order));
  }
  {
    // Every third root child, the class among them, left out.
    std::vector<bool> keep;
    for_each_root_child(parse.get(), [&](TSNode child) {
      keep.push_back(keep.size() % 3 != 0 && std::string_view(ts_node_type(child)) != "class_definition");
    });
    auto [threaded, walked] = both(parse.get(), {}, RootSelection{&keep});
    ASSERT_TRUE(threaded && walked);
    expect_same_trees(*threaded, *walked);
  }
  {
    // The text parsed in two halves of its root children, each tree
    // taking the other half's children from outside.
    // Each child's range runs on to where the next one begins.
    std::vector<TSRange> all, odd, even;
    for_each_root_child(parse.get(), [&](TSNode child) {
      if (!all.empty()) {
        all.back().end_byte = ts_node_start_byte(child);
        all.back().end_point = ts_node_start_point(child);
      }
      all.push_back({ts_node_start_point(child), {}, ts_node_start_byte(child), 0});
    });
    all.back().end_byte = static_cast<std::uint32_t>(text.size());
    all.back().end_point = ts_node_end_point(ts_tree_root_node(parse.get()));
    const std::size_t index = all.size();
    for (std::size_t k = 0; k < index; ++k) (k % 2 ? odd : even).push_back(all[k]);
    auto parser = make_parser(python);
    auto odd_parse = parse_ranges(parser.get(), text, odd);
    auto even_parse = parse_ranges(parser.get(), text, even);
    ASSERT_TRUE(odd_parse && even_parse);
    const auto outside = root_children_of(even_parse.get(), text);
    std::vector<bool> keep(index, true);
    for (std::size_t k = 0; k < keep.size(); k += 5) keep[k] = false;
    auto [threaded, walked] = both(odd_parse.get(), {}, RootSelection{&keep, true, &outside});
    ASSERT_TRUE(threaded && walked);
    expect_same_trees(*threaded, *walked);
    EXPECT_EQ(threaded->size(), walked->size());
  }
}

// A chain of nested nodes past the depth limit gives no tree on threads as
// in one walk, however deep the chain: a walk is split only a few levels
// down, so the build neither recurses nor copies per level of the chain.
TEST(SyntaxTree, DeepChainsAreRefusedOnThreadsAsInOneWalk) {
  const TSLanguage* python = grammar_for_language("python");
  const std::function<void(TSNode)> in_order = [](TSNode) {};
  struct Case {
    std::size_t depth, max_depth;
  };
  for (const Case c : {Case{100'000, TreeBuildLimits{}.max_depth}, Case{5'000, 1'000}}) {
    const std::string text = "x = " + std::string(c.depth, '(') + "1" + std::string(c.depth, ')') + "\n";
    auto parse = parse_source(python, text);
    ASSERT_TRUE(parse) << c.depth;
    TreeBuildLimits limits;
    limits.max_depth = c.max_depth;
    EXPECT_FALSE(build_syntax_tree(parse.get(), text, limits)) << c.depth;
    EXPECT_FALSE(build_syntax_tree(parse.get(), text, limits, in_order)) << c.depth;
    if (c.depth > 10'000) continue;
    // Under the limit, the chain builds and is the tree one walk builds
    // (each node hashes its own text: a longer chain costs the square).
    limits.max_depth = c.depth + 10;
    auto threaded = build_syntax_tree(parse.get(), text, limits);
    auto walked = build_syntax_tree(parse.get(), text, limits, in_order);
    ASSERT_TRUE(threaded && walked) << c.depth;
    expect_same_trees(*threaded, *walked);
  }
}

// A deep chain of brackets around a long string hashes the string once per
// level: a build past its deadline stops after hashing a bounded amount, not
// after the whole chain.
TEST(SyntaxTree, ADeadlineStopsTheHashingOfADeepChain) {
  const std::size_t depth = 500;
  const std::string text =
      "x = " + std::string(depth, '(') + "'" + std::string(900'000, 'a') + "'" + std::string(depth, ')') + "\n";
  auto parse = parse_source(grammar_for_language("python"), text);
  ASSERT_TRUE(parse);
  TreeBuildLimits limits;
  limits.max_depth = 10 * depth;
  limits.deadline = std::chrono::steady_clock::now();
  std::size_t visits = 0;
  const std::function<void(TSNode)> count = [&visits](TSNode) { ++visits; };
  EXPECT_FALSE(build_syntax_tree(parse.get(), text, limits, count));
  EXPECT_LT(visits, 100U);
}

// A parse with more nodes than the limit is refused on threads as in one
// walk, whether one walk alone or only all of them together pass it.
TEST(SyntaxTree, NodeLimitCountsEveryWalk) {
  const std::string text = long_python_text();
  auto parse = parse_source(grammar_for_language("python"), text);
  ASSERT_TRUE(parse);
  const std::function<void(TSNode)> in_order = [](TSNode) {};
  auto whole = build_syntax_tree(parse.get(), text);
  ASSERT_TRUE(whole);
  for (std::size_t max_nodes : {std::size_t{100}, whole->size() / 4, whole->size() - 1}) {
    TreeBuildLimits limits;
    limits.max_nodes = max_nodes;
    EXPECT_FALSE(build_syntax_tree(parse.get(), text, limits)) << max_nodes;
    EXPECT_FALSE(build_syntax_tree(parse.get(), text, limits, in_order)) << max_nodes;
  }
}

// A class's unchanged members go into its body between the members the
// parse holds, whether or not the tree kept room for them; two lists for
// one body are refused, the tree left as it was.
TEST(MemberLeaves, GoBetweenTheParsedMembersAndOneListPerBody) {
  const std::string text =
      "class A:\n    def a(self):\n        return 1\n\n    def b(self):\n        return 2\n\n"
      "    def c(self):\n        return 3\n\n    def d(self):\n        return 4\n";
  const TSLanguage* python = grammar_for_language("python");
  auto whole = parse_source(python, text);
  ASSERT_TRUE(whole);
  const TSNode body = ts_node_child_by_field_name(ts_node_named_child(ts_tree_root_node(whole.get()), 0), "body", 4);
  const auto members = children_of(whole.get(), body, text);
  ASSERT_EQ(members.size(), 4u);
  // The class's line with a, and d: lines 0-3 and 10-12.
  auto line_start = [&](int row) {
    std::size_t at = 0;
    for (int r = 0; r < row; ++r) at = text.find('\n', at) + 1;
    return static_cast<std::uint32_t>(at);
  };
  const std::vector<TSRange> ranges{{{0, 0}, {4, 0}, 0, line_start(4)},
                                    {{10, 0}, {13, 0}, line_start(10), static_cast<std::uint32_t>(text.size())}};
  auto parser = make_parser(python);
  auto part = parse_ranges(parser.get(), text, ranges);
  ASSERT_TRUE(part);
  const MemberLeaves b_and_c{0, {members[1], members[2]}};
  for (std::size_t room : {0u, 2u}) {
    auto tree = build_syntax_tree(part.get(), text, {}, {}, RootSelection{nullptr, true, nullptr, room});
    ASSERT_TRUE(tree);
    ASSERT_TRUE(add_member_leaves(*tree, text, {b_and_c}, 1'000));
    const SyntaxTree& t = *tree;
    const SyntaxNodeId cls = t[t.root()].children.front();
    const SyntaxNodeId block = t[cls].children.back();
    ASSERT_EQ(t[block].children.size(), 4u) << room;
    for (std::size_t k = 0; k < 4; ++k) {
      const SyntaxNodeId m = t[block].children[k];
      EXPECT_EQ(t[m].range, members[k].range) << k;
      EXPECT_EQ(t[m].parent, block);
      EXPECT_EQ(t[m].kind_text, members[k].kind_text) << k;
      // Pre-order: each member right after the last node of the one before.
      if (k > 0) {
        SyntaxNodeId last = t[block].children[k - 1];
        while (!t.is_leaf(last)) last = t[last].children.back();
        EXPECT_EQ(m, last + 1) << k;
      }
    }
    EXPECT_TRUE(t.is_leaf(t[block].children[1]) && t.is_leaf(t[block].children[2]));
    EXPECT_EQ(t[t[block].children[1]].leaf_text, text.substr(members[1].range.first, members[1].range.second - members[1].range.first));
  }
  auto tree = build_syntax_tree(part.get(), text);
  ASSERT_TRUE(tree);
  const std::size_t size = tree->size();
  EXPECT_FALSE(add_member_leaves(*tree, text, {MemberLeaves{0, {members[1]}}, MemberLeaves{0, {members[2]}}}, 1'000));
  EXPECT_EQ(tree->size(), size);
}

// Members of two classes go into both bodies, those of the second past the
// first's; a member after the last child its body holds lies outside the
// body as parsed and is refused, the tree left as it was.
TEST(MemberLeaves, GoIntoEachOfTwoClassesAndNotPastTheBody) {
  const std::string text =
      "class A:\n    def a(self):\n        return 1\n\n    def b(self):\n        return 2\n\n"
      "    def c(self):\n        return 3\n\n"
      "class B:\n    def e(self):\n        return 5\n\n    def f(self):\n        return 6\n\n"
      "    def g(self):\n        return 7\n";
  const TSLanguage* python = grammar_for_language("python");
  auto whole = parse_source(python, text);
  ASSERT_TRUE(whole);
  const TSNode root = ts_tree_root_node(whole.get());
  std::vector<std::vector<OutsideChild>> members;
  for (std::uint32_t c = 0; c < 2; ++c)
    members.push_back(children_of(whole.get(), ts_node_child_by_field_name(ts_node_named_child(root, c), "body", 4), text));
  ASSERT_EQ(members[0].size(), 3u);
  ASSERT_EQ(members[1].size(), 3u);
  auto line_start = [&](std::uint32_t row) {
    std::size_t at = 0;
    for (std::uint32_t r = 0; r < row; ++r) at = text.find('\n', at) + 1;
    return static_cast<std::uint32_t>(at);
  };
  auto lines = [&](std::uint32_t first, std::uint32_t end) {
    return TSRange{{first, 0}, {end, 0}, line_start(first), line_start(end)};
  };
  // A's line with a, and c; B's line with e, and g: b and f are left out.
  auto parser = make_parser(python);
  auto part = parse_ranges(parser.get(), text, std::vector<TSRange>{lines(0, 4), lines(7, 13), lines(16, 19)});
  ASSERT_TRUE(part);
  const std::uint32_t b_start = line_start(10);
  const std::vector<MemberLeaves> b_and_f{{0, {members[0][1]}}, {b_start, {members[1][1]}}};
  auto tree = build_syntax_tree(part.get(), text, {}, {}, RootSelection{nullptr, true, nullptr, 2});
  ASSERT_TRUE(tree);
  ASSERT_TRUE(add_member_leaves(*tree, text, b_and_f, 1'000));
  const SyntaxTree& t = *tree;
  ASSERT_EQ(t[t.root()].children.size(), 2u);
  for (std::size_t c = 0; c < 2; ++c) {
    const SyntaxNodeId block = t[t[t.root()].children[c]].children.back();
    ASSERT_EQ(t[block].children.size(), 3u) << c;
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(t[t[block].children[k]].range, members[c][k].range) << c << k;
      EXPECT_EQ(t[t[block].children[k]].kind_text, members[c][k].kind_text) << c << k;
    }
    EXPECT_TRUE(t.is_leaf(t[block].children[1])) << c;
  }
  // Still one tree in pre-order: each node after its parent, inside its
  // range, and after the siblings before it.
  for (SyntaxNodeId id = 1; id < t.size(); ++id) {
    const SyntaxNodeId parent = t[id].parent;
    ASSERT_LT(parent, id);
    EXPECT_LE(t[parent].range.first, t[id].range.first) << id;
    EXPECT_GE(t[parent].range.second, t[id].range.second) << id;
    const auto& siblings = t[parent].children;
    const auto at = std::ranges::find(siblings, id);
    ASSERT_NE(at, siblings.end()) << id;
    if (at != siblings.begin()) {
      EXPECT_LE(t[*(at - 1)].range.second, t[id].range.first) << id;
    }
  }

  // Without g's lines, g comes after the last child of B's body.
  auto cut = parse_ranges(parser.get(), text, std::vector<TSRange>{lines(0, 4), lines(7, 13)});
  ASSERT_TRUE(cut);
  auto short_tree = build_syntax_tree(cut.get(), text);
  ASSERT_TRUE(short_tree);
  const std::size_t size = short_tree->size();
  EXPECT_FALSE(add_member_leaves(*short_tree, text, {{0, {members[0][1]}}, {b_start, {members[1][1], members[1][2]}}},
                                 1'000));
  EXPECT_EQ(short_tree->size(), size);
  // f too lies past e, B's last child here; b alone goes in.
  EXPECT_FALSE(add_member_leaves(*short_tree, text, b_and_f, 1'000));
  EXPECT_TRUE(add_member_leaves(*short_tree, text, {b_and_f.front()}, 1'000));
  EXPECT_EQ(short_tree->size(), size + 1);
}

TEST(SyntaxTree, NamesDeclarationsAndHashesWhiteSpaceAlike) {
  EXPECT_EQ(normalized_text_hash("", 0, 0), 0xd1fba762150c532cULL);
  std::string a = "a  b", b = "a\t\nb", c = "ab";
  EXPECT_EQ(normalized_text_hash(a, 0, 4), normalized_text_hash(b, 0, 4));
  EXPECT_NE(normalized_text_hash(a, 0, 4), normalized_text_hash(c, 0, 2));

  std::string rust = "fn main() {}\n";
  auto parse = parse_source(grammar_for_language("rust"), rust);
  auto tree = build_syntax_tree(parse.get(), rust);
  ASSERT_TRUE(tree);
  EXPECT_EQ((*tree)[1].kind_text, "function_item:main");
  std::string json = "{\"k\": 1}";
  auto jparse = parse_source(grammar_for_language("json"), json);
  auto jtree = build_syntax_tree(jparse.get(), json);
  bool found = false;
  for (const auto& n : jtree->nodes) found = found || n.kind_text == "pair:\"k\"";
  EXPECT_TRUE(found);
  auto empty = parse_source(grammar_for_language("json"), "");
  if (empty) {
    auto etree = build_syntax_tree(empty.get(), "");
    ASSERT_TRUE(etree);
    EXPECT_EQ(etree->size(), 1u);
    EXPECT_EQ((*etree)[0].leaf_text, std::optional<std::string>(""));
  }
}

TEST(TreeQueries, FindDeclarationsAndClassAttributes) {
  std::string rust = "fn f() {\n    let a = 1;\n}\n";
  auto parse = parse_source(grammar_for_language("rust"), rust);
  auto r = enclosing_declaration_range(parse.get(), 9, rust);  // indentation of line 2
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (ByteRange{9 + 4, 9 + 4 + 10}));  // the let declaration
  auto outer = enclosing_declaration_range(parse.get(), 0, rust);
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->first, 0u);

  std::string html = "<div class=\"a b\" id=\"c\">x</div>";
  auto hparse = parse_source(grammar_for_language("html"), html);
  EXPECT_TRUE(is_class_attribute_range(hparse.get(), html, {12, 13}));
  EXPECT_FALSE(is_class_attribute_range(hparse.get(), html, {21, 22}));
}

TEST(Summary, ReportsNoChangesInFiveLines) {
  auto d = compute_semantic_diff("a.rs", "fn a() {}\n", "fn a() {}\n");
  EXPECT_EQ(format_semantic_diff_summary(d),
            "=== a.rs ===\nStats: +0 / -0 / ~0  (moves: 0)\nEngine: semantic\n\nNo semantic changes detected.\n");
}

TEST(Summary, ListsBlocksAndCutsLongLines) {
  SemanticFileDiff d;
  d.path = "p";
  d.diff_mode = "token";
  auto added = [](std::uint32_t n) { return AlignedLinePair{std::nullopt, AlignedLine{n, "x", 0}, "added", {}, {}}; };
  d.aligned_lines = {added(4), added(5), added(9)};
  std::string long_line(78, 'q');
  d.aligned_lines.push_back({AlignedLine{1, long_line, 0}, AlignedLine{1, "y", 0}, "modified", {}, {}});
  auto s = format_semantic_diff_summary(d);
  EXPECT_NE(s.find("Added blocks:\n  • new L4-5\n  • new L9-9\n"), std::string::npos);
  EXPECT_NE(s.find("  • L1: " + std::string(77, 'q') + "…\n        → L1: y\n"), std::string::npos);
  EXPECT_EQ(s.find("Moves"), std::string::npos);
}

// Inputs that must end within the budget and without a crash.
TEST(DiffBudget, DeeplyNestedJsonFallsBackToTheTokenDiff) {
  const int depth = 10'000;
  std::string a = std::string(depth, '[') + "1" + std::string(depth, ']');
  std::string b = std::string(depth, '[') + "2" + std::string(depth, ']');
  auto d = compute_semantic_diff("deep.json", a, b);
  EXPECT_EQ(d.diff_mode, "token");
  EXPECT_EQ(d.fallback_reason, std::optional<std::string>("ast_failed:json"));
  ASSERT_EQ(d.aligned_lines.size(), 1u);
  EXPECT_EQ(d.aligned_lines[0].kind, "modified");
}

TEST(DiffBudget, TwoMegabytesOfMinifiedJavaScriptFinish) {
  std::string a;
  for (int i = 0; a.size() < 2'000'000; ++i)
    a += "function f" + std::to_string(i) + "(a,b){var c=a+b*" + std::to_string(i % 97) +
         ";return c>3?[a,b,c].map(function(x){return x*2}):c-1};";
  std::string b = a;
  for (std::size_t k = 1; k < 200; ++k) b[k * 9973] = 'x';
  auto started = std::chrono::steady_clock::now();
  auto d = compute_semantic_diff("bundle.min.js", a, b);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(d.fallback_reason, std::optional<std::string>("ast_failed:javascript"));
  EXPECT_TRUE(d.content_truncated);
  ASSERT_EQ(d.aligned_lines.size(), 1u);
  EXPECT_FALSE(d.aligned_lines[0].inline_changes.empty());
  // A bound against a stall, not a speed goal: sanitizer builds run several
  // times slower.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(took, std::chrono::seconds(60));
#else
  EXPECT_LT(took, std::chrono::seconds(10));
#endif
}

TEST(DiffBudget, ATimeBudgetOfZeroEndsInTheFallback) {
  DiffBudget budget;
  budget.syntax_time = std::chrono::milliseconds(0);
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "fn f" + std::to_string(i) + "() { let x = " + std::to_string(i) + "; }\n";
  auto d = compute_semantic_diff("big.rs", text, text + "fn g() {}\n", budget);
  EXPECT_EQ(d.fallback_reason, std::optional<std::string>("ast_failed:rust"));
}

}  // namespace
}  // namespace quaverlin::semantic_diff

namespace quaverlin::semantic_diff {
namespace {

// Inputs whose cost lies mostly after the tree matching: many reordered
// declarations, runs of identical lines, a permuted array, renamed lines.
struct ExpensiveCase {
  const char* name;
  const char* path;
  const char* language;
  std::string old_text, new_text;
};

std::vector<ExpensiveCase> expensive_cases() {
  constexpr int n = 3000;
  std::vector<ExpensiveCase> cases;
  std::string a, b;
  for (int i = 0; i < n; ++i) a += "def f" + std::to_string(i) + "():\n    return " + std::to_string(i) + "\n";
  for (int i = n; i-- > 0;) b += "def f" + std::to_string(i) + "():\n    return " + std::to_string(i) + "\n";
  cases.push_back({"reversed_declarations", "a.py", "python", a, b});
  a.clear();
  b.clear();
  for (int i = 0; i < 2 * n; ++i) {
    a += "x = 1\n";
    b += i % 3 ? "x = 1\n" : "x = 2\n";
  }
  cases.push_back({"identical_lines", "a.py", "python", a, b});
  // Large enough that its full diff takes several times the budget even on
  // an idle machine.
  a = "[";
  b = "[";
  for (int i = 0; i < 16 * n; ++i) {
    a += std::to_string(i) + ",\n";
    b += std::to_string((i * 7919) % (16 * n)) + ",\n";
  }
  cases.push_back({"permuted_array", "a.json", "json", a + "0]\n", b + "0]\n"});
  a.clear();
  b.clear();
  for (int i = 0; i < n; ++i) {
    a += "let v" + std::to_string(i) + " = foo(a, b, c);\n";
    b += "let v" + std::to_string(n - i) + " = foo(c, b, a, " + std::to_string(i) + ");\n";
  }
  cases.push_back({"renamed_lines", "a.ts", "typescript", a, b});
  return cases;
}

TEST(DiffBudget, TheDeadlineBoundsTheStepsAfterMatchingToo) {
  DiffBudget tight;
  // The quickest of these takes some 50 ms whole on a fast idle machine: a
  // budget well below that always runs out.
  tight.syntax_time = std::chrono::milliseconds(15);
  for (const auto& c : expensive_cases()) {
    const auto start = std::chrono::steady_clock::now();
    auto d = compute_semantic_diff(c.path, c.old_text, c.new_text, tight);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(d.fallback_reason, std::optional<std::string>(std::string("ast_failed:") + c.language)) << c.name;
    EXPECT_EQ(d.diff_mode, "token") << c.name;
    EXPECT_FALSE(d.aligned_lines.empty()) << c.name;
    // Far below what the full syntax path takes on these inputs (sanitizer
    // builds run several times slower; this bounds a stall, not a speed).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(took, std::chrono::seconds(30)) << c.name;
#else
    EXPECT_LT(took, std::chrono::seconds(3)) << c.name;
#endif
  }
}

TEST(DiffBudget, StepDeadlineIsPerThreadAndRestoredAfterItsScope) {
  EXPECT_FALSE(step_deadline_passed_now());
  {
    const StepDeadlineScope outer(std::chrono::steady_clock::now() + std::chrono::hours(1));
    EXPECT_FALSE(step_deadline_passed_now());
    {
      const StepDeadlineScope inner(std::chrono::steady_clock::now() - std::chrono::seconds(1));
      EXPECT_TRUE(step_deadline_passed_now());
      bool polled = false;
      for (int k = 0; k < 512 && !polled; ++k) polled = step_deadline_passed();
      EXPECT_TRUE(polled);
    }
    EXPECT_FALSE(step_deadline_passed_now());
  }
  EXPECT_FALSE(step_deadline_passed_now());
}


// A diff asked for without the lines' scopes is the same diff: a short
// pair, a long one parsed in chunks, one parsed whole, and the fallback.
TEST(SemanticDiff, LeavingOutTheScopesChangesNothingElse) {
  auto functions = [](int count, int changed_every, const std::string& body) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      text += "class C" + std::to_string(i) + ":\n    \"\"\"Doc.\n\nMore.\n\"\"\"\n    def m(self, a):\n        return a." +
              body + "(" + std::to_string(changed_every > 0 && i % changed_every == 0 ? i + 1 : i) + ")\n\n\n";
    }
    return text;
  };
  struct Pair {
    const char* path;
    std::string old_text, new_text;
  };
  const std::vector<Pair> pairs{
      {"short.py", functions(5, 2, "get"), functions(5, 3, "get")},
      {"long.py", functions(1500, 40, "get"), functions(1500, 37, "get")},
      {"long.cpp", "int main() {\n" + std::string(60000, ' ') + "return 0;\n}\n", "int main() {\n  return 1;\n}\n"},
      {"notes.txt", functions(50, 4, "get"), functions(50, 5, "put")},
  };
  for (const auto& p : pairs) {
    DiffBudget without;
    without.line_scopes = false;
    auto whole = compute_semantic_diff(p.path, p.old_text, p.new_text);
    auto lean = compute_semantic_diff(p.path, p.old_text, p.new_text, without);
    EXPECT_TRUE(lean.old_scopes.empty() && lean.new_scopes.empty()) << p.path;
    whole.old_scopes.clear();
    whole.new_scopes.clear();
    EXPECT_EQ(json::to_string(to_json(lean)), json::to_string(to_json(whole))) << p.path;
  }
}

// The view's unchanged rows come as runs of lines: put back among the
// other rows, they give every row the whole record has, as the view draws
// it (numbers, text, kind, marks, moves), on a short pair, a moved
// function, a line whose spacing alone changed, a long pair and the
// fallback.
TEST(SemanticDiff, TheViewsRunsAndRowsAreTheWholeRows) {
  auto functions = [](int count, int changed_every) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      const int value = changed_every > 0 && i % changed_every == 0 ? i + 1 : i;
      text += "def f" + std::to_string(i) + "(a):\n    return a + " + std::to_string(value) + "\n\n\n";
    }
    return text;
  };
  const std::string moved_from = "def a():\n    return 1\n\n\ndef b():\n    x = 2\n    return x\n\n\n" + functions(6, 0);
  const std::string moved_to = functions(6, 0) + "def b():\n    x = 2\n    return x\n\n\ndef a():\n    return 1\n";
  struct Pair {
    const char* path;
    std::string old_text, new_text;
  };
  const std::vector<Pair> pairs{
      {"short.py", functions(8, 3), functions(8, 2)},
      {"moved.py", moved_from, moved_to},
      {"spacing.py", functions(4, 0), functions(4, 0).replace(0, 3, "def  ")},
      {"long.py", functions(3000, 40), functions(3000, 37)},
      {"notes.txt", functions(50, 4), functions(50, 5)},
  };
  auto drawn = [](const AlignedLinePair& row) {
    auto side = [](const std::optional<AlignedLine>& line) {
      return line ? std::to_string(line->line_num) + ":" + std::string(line->content) : std::string("-");
    };
    std::string marks;
    for (const auto& c : row.inline_changes) marks += fmt::format("{}-{}{} ", c.start, c.end, c.side);
    return fmt::format("{} | {} | {} | {} | {} | {}", row.kind, side(row.old_line), side(row.new_line), marks,
                       row.move_id ? static_cast<int>(*row.move_id) : -1, row.layout_only);
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.path);
    auto whole = compute_semantic_diff(p.path, p.old_text, p.new_text);
    const auto view = view_of(compute_semantic_diff(p.path, p.old_text, p.new_text));
    std::vector<std::string> expected, got;
    for (const auto& row : whole.aligned_lines) expected.push_back(drawn(row));
    std::size_t next_row = 0;
    for (const auto& run : view.context_runs) {
      ASSERT_GE(run.at, got.size());
      while (got.size() < run.at && next_row < view.aligned_lines.size()) got.push_back(drawn(view.aligned_lines[next_row++]));
      ASSERT_EQ(got.size(), run.at);
      for (std::uint32_t k = 0; k < run.lines.size(); ++k) {
        AlignedLinePair row;
        row.kind = "context";
        row.old_line = AlignedLine{run.old_start + k, run.lines[k], 0};
        row.new_line = AlignedLine{run.new_start + k, run.lines[k], 0};
        got.push_back(drawn(row));
      }
    }
    while (next_row < view.aligned_lines.size()) got.push_back(drawn(view.aligned_lines[next_row++]));
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(view.context_runs.empty());
    EXPECT_LT(view.aligned_lines.size(), whole.aligned_lines.size() / 2);
  }
}

}  // namespace
}  // namespace quaverlin::semantic_diff
