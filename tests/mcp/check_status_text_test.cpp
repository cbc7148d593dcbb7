// The Markdown report of a commit's CI checks.

#include <gtest/gtest.h>

#include "mcp/check_status_text.hpp"

namespace quaverlin::mcp {
namespace {

using forge::CheckStatus;

// The optional arguments default to absent, so a case names only what it exercises. Absent and
// empty differ for the URL: `nullopt` prints no link, while "" still prints `([details]())`, so
// don't fold one into the other here.
CheckStatus check(std::string name, std::string status, std::optional<std::string> url = std::nullopt,
                  std::optional<std::string> description = std::nullopt) {
  return CheckStatus{std::nullopt, std::move(name), std::move(status), std::move(url), std::move(description)};
}

// The whole report is compared as one string, so blank lines and line feeds count. Each check's
// block opens with a blank line and ends with a line feed, whereas the "No checks found." text
// ends without one.
TEST(CheckStatusText, Reports) {
  // Forty hex digits, of which the title shows the first eight, `01234567`. The "abc" case is
  // shorter than eight and must come back uncut.
  const std::string sha = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    const char* what;
    std::string label;
    std::string sha;
    std::vector<CheckStatus> checks;
    std::string expected;
  };
  // The summary lists passed, failed, pending, other in that order and leaves out a count of zero.
  // Only an exact word is counted as passed: of "Success", "skipped", "" and "success" the last
  // alone passes, giving "1 passed, 3 other".
  const std::vector<Case> cases = {
      {"no checks: no summary, no final line feed", "github", sha, {},
       "# CI/CD Checks for github (01234567)\n\nNo checks found."},
      {"a short commit is shown whole", "gitlab", "abc", {}, "# CI/CD Checks for gitlab (abc)\n\nNo checks found."},
      {"one check: no plural", "github", sha, {check("build", "success", "https://ci/1")},
       "# CI/CD Checks for github (01234567)\n\n**1 check** \u2014 1 passed\n"
       "\n\u2705 **build** \u2014 success ([details](https://ci/1))\n"},
      {"the summary keeps its order whatever the checks' order", "bitbucket", sha,
       {check("lint", "pending"), check("test", "failure"), check("deploy", "error", std::nullopt, "stopped by hand")},
       "# CI/CD Checks for bitbucket (01234567)\n\n**3 checks** \u2014 2 failed, 1 pending\n"
       "\n\u23f3 **lint** \u2014 pending\n"
       "\n\u274c **test** \u2014 failure\n"
       "\n\u274c **deploy** \u2014 error\n  stopped by hand\n"},
      {"other words, letter case and the empty status are other", "github", sha,
       {check("a", "Success"), check("b", "skipped"), check("c", ""), check("d", "success")},
       "# CI/CD Checks for github (01234567)\n\n**4 checks** \u2014 1 passed, 3 other\n"
       "\n\u2796 **a** \u2014 Success\n\n\u2796 **b** \u2014 skipped\n\n\u2796 **c** \u2014 \n"
       "\n\u2705 **d** \u2014 success\n"},
      {"every run that did not pass is failed, the neutral ones other", "github", sha,
       {check("a", "cancelled"), check("b", "timed_out"), check("c", "action_required"), check("d", "startup_failure"),
        check("e", "neutral"), check("f", "stale")},
       "# CI/CD Checks for github (01234567)\n\n**6 checks** \u2014 4 failed, 2 other\n"
       "\n\u274c **a** \u2014 cancelled\n\n\u274c **b** \u2014 timed_out\n"
       "\n\u274c **c** \u2014 action_required\n\n\u274c **d** \u2014 startup_failure\n"
       "\n\u2796 **e** \u2014 neutral\n\n\u2796 **f** \u2014 stale\n"},
      {"an empty URL still links; an empty description adds no line", "github", sha,
       {check("e", "neutral", "", "")},
       "# CI/CD Checks for github (01234567)\n\n**1 check** \u2014 1 other\n\n\u2796 **e** \u2014 neutral ([details]())\n"},
  };
  for (const auto& c : cases) {
    // A failed expectation doesn't end the loop, so the remaining cases still run; `what` tells
    // which one differed.
    EXPECT_EQ(format_check_statuses(c.label, c.sha, c.checks), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace quaverlin::mcp
