#include <gtest/gtest.h>

#include <string_view>

#include "session_registry/branch_rules.hpp"

namespace quaverlin::session_registry {
namespace {

using namespace std::string_view_literals;

TEST(SessionBranchNames, TheFirstBrokenRuleIsReported) {
  struct Case {
    std::string_view name;
    const char* message;  // empty: accepted
  };
  const Case cases[] = {
      {"", "Branch name cannot be empty"},
      {"a b", "Branch name cannot contain spaces"},
      {"a..b", "Branch name cannot contain '..'"},
      {"a//b", "Branch name cannot contain '//'"},
      {"a]b~c", "Branch name cannot contain '~'"},
      {"a\\b", "Branch name cannot contain '\\'"},
      {"/a", "Branch name cannot start or end with '/'"},
      {"a/", "Branch name cannot start or end with '/'"},
      {"a/.b/c.lock", "Path component cannot start with '.'"},
      {"a.lock/.b", "Path component cannot end with '.lock'"},
      {"a@{b", "Branch name cannot contain '@{'"},
      {"@", "Branch name cannot be '@'"},
      {"feature/login-page", ""},
      {"-Ünïcode.", ""},
      {"main\0"sv, "Branch name cannot contain control characters"},
      {"tab\there", "Branch name cannot contain control characters"},
      {"a\x7f b", "Branch name cannot contain control characters"},
  };
  for (const auto& c : cases) {
    auto result = validate_branch_name(c.name);
    if (*c.message == '\0') {
      EXPECT_TRUE(result) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().text(), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace quaverlin::session_registry
