/*
 * Checks when work handed to AfterAnswer::leave runs: at once if no AfterAnswer is open, otherwise
 * when the innermost open one goes out of scope, in the order it was left.
 */
#include "commands/after_answer.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quaverlin::commands {
namespace {

TEST(AfterAnswer, LeftWorkRunsAtOnceWithoutAnOpenAfterAnswerAndOtherwiseWhenTheInnermostCloses) {
  std::vector<std::string> ran;
  AfterAnswer::leave([&] { ran.push_back("none open"); });
  EXPECT_EQ(ran, std::vector<std::string>{"none open"});
  {
    const AfterAnswer outer;
    AfterAnswer::leave([&] { ran.push_back("outer 1"); });
    {
      const AfterAnswer inner;
      AfterAnswer::leave([&] { ran.push_back("inner"); });
      EXPECT_EQ(ran.size(), 1u);
    }
    EXPECT_EQ(ran.back(), "inner");
    AfterAnswer::leave([&] { ran.push_back("outer 2"); });
    // Left while the outer one runs its work: no longer open, it runs at once.
    AfterAnswer::leave([&] { AfterAnswer::leave([&] { ran.push_back("left by left work"); }); });
    // Still only "none open" and "inner": the outer scope holds its work until its own closing
    // brace.
    EXPECT_EQ(ran.size(), 2u);
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"none open", "inner", "outer 1", "outer 2", "left by left work"}));
}

TEST(AfterAnswer, WhatLeftWorkHoldsIsFreedWhenItRuns) {
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  {
    const AfterAnswer open;
    // Moving the pointer in makes the closure its sole owner. Running it moves the pointer to a
    // local, which frees the int on return.
    AfterAnswer::leave([kept = std::move(held)]() mutable { auto gone = std::move(kept); });
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace quaverlin::commands
