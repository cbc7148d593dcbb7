// Which containers the matcher pairs bottom-up, once the top-down phase
// has paired what stayed the same.

#include <gtest/gtest.h>

#include <string>

#include "semantic_diff/languages.hpp"
#include "semantic_diff/parse.hpp"
#include "semantic_diff/tree_matcher.hpp"

namespace quaverlin::semantic_diff {
namespace {

struct Built {
  std::string text;
  TreePtr parse;
  std::optional<SyntaxTree> tree;
};

Built build(const std::string& text) {
  Built b{text, parse_source(grammar_for_language("python"), text), std::nullopt};
  if (b.parse) b.tree = build_syntax_tree(b.parse.get(), b.text);
  return b;
}

SyntaxNodeId node_of_kind(const SyntaxTree& tree, std::string_view kind_text) {
  for (SyntaxNodeId id = 0; id < tree.size(); ++id)
    if (tree[id].kind_text == kind_text) return id;
  return kNoNode;
}

TEST(TreeMatcher, PairsContainersByWhatTheyStillHold) {
  const std::string body = "    x = g(a)\n    y = x * 2\n    return x + y\n";
  struct Case {
    const char* name;
    std::string old_text, new_text;
    const char* old_kind;
    // The container it pairs with, or null when it pairs with none.
    const char* new_kind;
  } cases[] = {
      {"a function renamed keeps its body", "def f(a):\n" + body, "def h(a):\n" + body, "function_definition:f",
       "function_definition:h"},
      {"renamed with most of its body gone is another function", "def f(a):\n" + body,
       "def h(a):\n    return 0\n", "function_definition:f", nullptr},
      {"of two classes, the one that took most of the methods",
       "class A:\n    def p(self):\n        return 1\n    def q(self):\n        return 2\n"
       "    def r(self):\n        return 3\n",
       "class B:\n    def p(self):\n        return 1\n\n"
       "class C:\n    def q(self):\n        return 2\n    def r(self):\n        return 3\n",
       "class_definition:A", "class_definition:C"},
      {"of two equally alike, the first one reached",
       "class A:\n    def p(self):\n        return 1\n    def q(self):\n        return 2\n",
       "class B:\n    def p(self):\n        return 1\n\nclass C:\n    def q(self):\n        return 2\n",
       "class_definition:A", "class_definition:B"},
      {"methods moved into a class inside another count for the inner one, found through all that holds them",
       "class A:\n    def p(self):\n        return 1\n    def q(self):\n        return 2\n"
       "    def r(self):\n        return 3\n",
       "class B:\n    class Inner:\n        def p(self):\n            return 1\n"
       "        def q(self):\n            return 2\n\nclass C:\n    def r(self):\n        return 3\n",
       "class_definition:A", "class_definition:Inner"},
      {"a container stays with its own kind, whatever holds its children",
       "def f(a):\n" + body, "class K:\n" + body, "function_definition:f", nullptr},
  };
  for (const auto& c : cases) {
    const Built old_side = build(c.old_text), new_side = build(c.new_text);
    ASSERT_TRUE(old_side.tree && new_side.tree) << c.name;
    const auto matching = match_trees(*old_side.tree, *new_side.tree, MatcherSettings{});
    ASSERT_TRUE(matching) << c.name;
    const SyntaxNodeId old_id = node_of_kind(*old_side.tree, c.old_kind);
    ASSERT_NE(old_id, kNoNode) << c.name;
    const SyntaxNodeId partner = matching->new_of(old_id);
    if (!c.new_kind) {
      EXPECT_EQ(partner, kNoNode) << c.name << ": paired with " << (*new_side.tree)[partner].kind_text;
      continue;
    }
    ASSERT_NE(partner, kNoNode) << c.name;
    EXPECT_EQ((*new_side.tree)[partner].kind_text, c.new_kind) << c.name;
  }
}

}  // namespace
}  // namespace quaverlin::semantic_diff
