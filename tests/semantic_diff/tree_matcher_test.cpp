// Which containers the matcher pairs bottom-up, once the top-down phase
// has paired what stayed the same.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "semantic_diff/languages.hpp"
#include "semantic_diff/parse.hpp"
#include "semantic_diff/semantic_diff.hpp"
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

// Methods of one class whose bodies differ enough that each is a subtree
// of its own.
std::string methods(int first, int count) {
  std::string out;
  for (int i = first; i < first + count; ++i) {
    const std::string n = std::to_string(i);
    out += "    def m" + n + "(self, v):\n        w = v * " + n + "\n        return self.f(w, " + n + ")\n\n";
  }
  return out;
}

// Each edit leaves a few small nodes that stand several times among the
// changed lines (`self._sign`), whose twins the top-down phase may pair
// anywhere: a small container around one of them must not take the large
// container that holds its twin from that container's own old version.
TEST(TreeMatcher, ContainersKeepTheirTruePartnersAroundSmallEdits) {
  struct Case {
    const char* name;
    std::string old_text, new_text;
  } cases[] = {
      {"three one-token edits in a long class",
       "class Decimal(object):\n    def __neg__(self):\n        if self._is_special:\n            return 0\n"
       "        elif self._exp:\n            return (-1)**self._sign\n        return 1\n\n" +
           methods(0, 12) + "    def is_one(self):\n        return self._sign == 1\n\n" + methods(12, 12) +
           "    def flip(self):\n        if self._sign:\n            return self._sign\n        return 0\n",
       "class Decimal(object):\n    def __neg__(self):\n        if self._is_special:\n            return 0\n"
       "        elif self._exp:\n            return (-2)**self._sign\n        return 1\n\n" +
           methods(0, 12) + "    def is_one(self):\n        return self._sign == 2\n\n" + methods(12, 12) +
           "    def flip(self):\n        if self.q__sign:\n            return self._sign\n        return 0\n"},
      {"an attribute whose one twin stands in another method",
       "class D:\n    def neg(self):\n        if self._exp:\n            return self._sign\n        return 1\n\n" +
           methods(0, 12) + "    def flip(self):\n        return self._int + self.h(0)\n",
       "class D:\n    def neg(self):\n        if self._exp:\n            return self.q__sign\n        return 1\n\n" +
           methods(0, 12) + "    def flip(self):\n        return self._sign + self.h(0)\n"},
  };
  for (const auto& c : cases) {
    const Built old_side = build(c.old_text), new_side = build(c.new_text);
    ASSERT_TRUE(old_side.tree && new_side.tree) << c.name;
    const SyntaxTree &a = *old_side.tree, &b = *new_side.tree;
    const auto matching = match_trees(a, b, MatcherSettings{});
    ASSERT_TRUE(matching) << c.name;
    // The body of each class pairs with the body of the class of that name.
    for (SyntaxNodeId id = 0; id < a.size(); ++id) {
      if (a[id].kind_text != "block" || !a.has_parent(id) ||
          kind_prefix(a[a[id].parent].kind_text) != "class_definition")
        continue;
      const SyntaxNodeId partner = matching->new_of(id);
      if (partner == kNoNode || !b.has_parent(partner)) {
        ADD_FAILURE() << c.name << ": the body of " << a[a[id].parent].kind_text << " has no partner";
        continue;
      }
      EXPECT_EQ(b[b[partner].parent].kind_text, a[a[id].parent].kind_text) << c.name;
    }
    // And the reply of the whole trees tells the edits alone: no block
    // moved, no member removed and added again.
    DiffBudget whole;
    whole.syntax_time = std::chrono::hours(1);
    whole.leave_out_unchanged = false;
    const auto diff = compute_semantic_diff("m.py", c.old_text, c.new_text, whole);
    EXPECT_EQ(diff.diff_mode, "semantic") << c.name;
    EXPECT_TRUE(diff.moves.empty()) << c.name;
    for (const auto& op : diff.operations) {
      for (const char* container : {"block", "function_definition", "class_definition"})
        EXPECT_FALSE(op.description.starts_with(container)) << c.name << ": " << op.kind << " " << op.description;
    }
  }
}

// Sixty functions and sixty classes of sixty methods each (with a nested
// class among them), one in `edit_every` function and method bodies edited.
// The methods of the classes are alike but for their bodies, so the
// top-down phase spreads their twins over neighbouring classes.
std::string many_classes(int edit_every) {
  std::string s;
  for (int k = 0; k < 60; ++k) {
    const std::string n = std::to_string(1000 + k);
    s += "def f" + n + "(x):\n    y = x * " + n + "\n    " + (k % edit_every == 1 ? "return 1" : "return y") +
         "\n\n\n";
    s += "class K" + std::to_string(k) + "(Base):\n    \"\"\"A long class.\n\nclass Inside:\n\"\"\"\n\n    limit = 10\n\n";
    for (int i = 0; i < 60; ++i) {
      s += "    def m" + std::to_string(i) + "(self, x):\n        y = x * " + std::to_string(i) + "\n        " +
           ((k + i) % edit_every == 0 ? "return 0" : "return y") + "\n\n";
      if (i == 20) s += "    class Nested:\n        def inner(self):\n            return 0\n\n";
    }
    s += "\n\n\n";
  }
  return s;
}

// Where only bodies were edited, no class was added or removed: every
// class and its body find their own old versions again, however many twins
// of their members the top-down phase paired in other classes.
TEST(TreeMatcher, EditedBodiesLeaveEveryClassWithItsOwn) {
  struct Case {
    const char* name;
    std::string old_text, new_text;
  } cases[] = {
      {"sixty classes of alike methods, a third of the bodies edited", many_classes(1000), many_classes(3)},
      {"three one-token edits in a long class",
       "class Decimal(object):\n    def __neg__(self):\n        if self._is_special:\n            return 0\n"
       "        elif self._exp:\n            return (-1)**self._sign\n        return 1\n\n" +
           methods(0, 12) + "    def is_one(self):\n        return self._sign == 1\n\n" + methods(12, 12) +
           "    def flip(self):\n        if self._sign:\n            return self._sign\n        return 0\n",
       "class Decimal(object):\n    def __neg__(self):\n        if self._is_special:\n            return 0\n"
       "        elif self._exp:\n            return (-2)**self._sign\n        return 1\n\n" +
           methods(0, 12) + "    def is_one(self):\n        return self._sign == 2\n\n" + methods(12, 12) +
           "    def flip(self):\n        if self.q__sign:\n            return self._sign\n        return 0\n"},
  };
  for (const auto& c : cases) {
    const Built old_side = build(c.old_text), new_side = build(c.new_text);
    ASSERT_TRUE(old_side.tree && new_side.tree) << c.name;
    const SyntaxTree &a = *old_side.tree, &b = *new_side.tree;
    const auto matching = match_trees(a, b, MatcherSettings{});
    ASSERT_TRUE(matching) << c.name;
    std::size_t wrong = 0;
    for (SyntaxNodeId id = 0; id < a.size(); ++id) {
      const bool is_class = kind_prefix(a[id].kind_text) == "class_definition";
      const bool is_body = a[id].kind_text == "block" && a.has_parent(id) &&
                           kind_prefix(a[a[id].parent].kind_text) == "class_definition";
      if (!is_class && !is_body) continue;
      const SyntaxNodeId partner = matching->new_of(id);
      const SyntaxNodeId own = is_body ? a[id].parent : id;
      std::string found = "nothing";
      if (partner != kNoNode) found = b[is_body ? b[partner].parent : partner].kind_text;
      if (found != a[own].kind_text && ++wrong <= 5)
        ADD_FAILURE() << c.name << ": " << (is_body ? "the body of " : "") << a[own].kind_text << " paired with "
                      << (is_body ? "the body of " : "") << found;
    }
    EXPECT_EQ(wrong, 0u) << c.name;
    // So the reply of the whole trees adds and removes no class.
    DiffBudget whole;
    whole.syntax_time = std::chrono::hours(1);
    whole.leave_out_unchanged = false;
    const auto diff = compute_semantic_diff("m.py", c.old_text, c.new_text, whole);
    ASSERT_EQ(diff.diff_mode, "semantic") << c.name;
    std::size_t classes = 0;
    for (const auto& op : diff.operations)
      if ((op.kind == "insert" || op.kind == "delete") && op.description.starts_with("class_definition") &&
          ++classes <= 5)
        ADD_FAILURE() << c.name << ": " << op.kind << " " << op.description;
    EXPECT_EQ(classes, 0u) << c.name << ", of " << diff.operations.size() << " operations";
  }
}

}  // namespace
}  // namespace quaverlin::semantic_diff
