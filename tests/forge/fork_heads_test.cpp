// Pull requests whose head branch lies in a fork, on the HTTPS stand-in in
// each forge's answer shapes: told apart from the repository's own, and a
// merged fork's branch never deleted from the base repository.

#include <gtest/gtest.h>

#include "forge/forge_site.hpp"
#include "forge/pull_request_writes.hpp"
#include "forge/pull_requests.hpp"

namespace quaverlin::forge {
namespace {

using config_records::ForgeType;
using testing::ForgeSite;

// `head` and `base` are the answer's members for each branch's repository,
// or empty for none.
std::string github_pr(int number, const std::string& head, const std::string& base) {
  // Both arguments are spliced in straight after the sha, so each has to begin with its own comma.
  // An empty one still leaves valid JSON, with no `repo` member in that branch.
  return R"({"number":)" + std::to_string(number) + R"(,"html_url":"u","title":"t","state":"open",)" +
         R"("head":{"ref":"topic","sha":"1")" + head + R"(},"base":{"ref":"main","sha":"2")" + base + "}}";
}

// GitLab names the two sides by project ids at the top level of the answer, not by a repository
// inside each branch, so a single `projects` text carries both. It too starts with a comma or is
// empty.
std::string gitlab_mr(int number, const std::string& projects) {
  return R"({"iid":)" + std::to_string(number) + R"(,"web_url":"u","title":"t","state":"opened",)" +
         R"("source_branch":"topic","target_branch":"main")" + projects + "}";
}

// Bitbucket puts the repository beside `branch`, inside `source` and `destination`; both texts
// follow the same leading comma rule.
std::string bitbucket_pr(int number, const std::string& source, const std::string& destination) {
  return R"({"id":)" + std::to_string(number) + R"(,"title":"t","state":"OPEN","links":{"html":{"href":"u"}},)" +
         R"("source":{"branch":{"name":"topic"})" + source + R"(},"destination":{"branch":{"name":"main"})" +
         destination + "}}";
}

TEST(ForkHeads, EachForgeTellsAForksPullRequestFromTheRepositorysOwn) {
  ForgeSite site;
  const std::string own = R"(,"repo":{"full_name":"acme/widget"})";
  const std::string own_bb = R"(,"repository":{"full_name":"acme/widget"})";
  struct Case {
    const char* name;
    ForgeType forge;
    std::string answer;
    bool from_fork;
  };
  // A null repository and an absent one are different answers. Null on the head side means the
  // fork is gone, which still counts as a fork; with neither side named there is nothing to
  // compare, and the pull request counts as the repository's own.
  const std::vector<Case> cases = {
      {"GitHub: the base repository's own branch", ForgeType::github, github_pr(1, own, own), false},
      {"GitHub: a fork's branch", ForgeType::github,
       github_pr(2, R"(,"repo":{"full_name":"stranger/widget"})", own), true},
      {"GitHub: a fork deleted since", ForgeType::github, github_pr(3, R"(,"repo":null)", own), true},
      {"GitHub: no repositories named", ForgeType::github, github_pr(4, "", ""), false},
      {"GitLab: one project", ForgeType::gitlab, gitlab_mr(1, R"(,"source_project_id":7,"target_project_id":7)"),
       false},
      {"GitLab: a fork's project", ForgeType::gitlab,
       gitlab_mr(2, R"(,"source_project_id":8,"target_project_id":7)"), true},
      {"GitLab: no projects named", ForgeType::gitlab, gitlab_mr(3, ""), false},
      {"Bitbucket: the repository's own branch", ForgeType::bitbucket, bitbucket_pr(1, own_bb, own_bb), false},
      {"Bitbucket: a fork's branch", ForgeType::bitbucket,
       bitbucket_pr(2, R"(,"repository":{"full_name":"stranger/widget"})", own_bb), true},
      {"Bitbucket: a fork deleted since", ForgeType::bitbucket, bitbucket_pr(3, R"(,"repository":null)", own_bb),
       true},
      {"Bitbucket: no repositories named", ForgeType::bitbucket, bitbucket_pr(4, "", ""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The project is one path segment for GitLab, so its slash stays encoded as %2F in the route.
    const char* list = c.forge == ForgeType::github   ? "GET /api/v3/repos/acme/widget/pulls"
                       : c.forge == ForgeType::gitlab ? "GET /api/v4/projects/acme%2Fwidget/merge_requests"
                                                      : "GET /2.0/repositories/acme/widget/pullrequests";
    // Setting the route again replaces the previous case's answer, which is why one site serves
    // the whole table. Bitbucket wraps its list in an object under `values`; the other two answer
    // with a bare array.
    site.routes.set(list, {200, c.forge == ForgeType::bitbucket ? R"({"values":[)" + c.answer + "]}"
                                                                : "[" + c.answer + "]"});
    auto listed = forge_list_pull_requests(testing::site_client(site, c.forge), PullRequestListState::open);
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->items.size(), 1U);
    EXPECT_EQ(listed->items[0].head_branch, "topic");
    EXPECT_EQ(listed->items[0].from_fork, c.from_fork);
  }
}

TEST(ForkHeads, AMergedForksBranchIsNeverDeletedFromTheBaseRepository) {
  ForgeSite site;
  site.routes.set("PUT /api/v3/repos/acme/widget/pulls/2/merge", {200, R"({"merged":true})"});
  site.routes.set("GET /api/v3/repos/acme/widget/pulls/2",
                  {200, github_pr(2, R"(,"repo":{"full_name":"stranger/widget"})",
                                  R"(,"repo":{"full_name":"acme/widget"})")});
  // This route would answer a deletion with success, so a wrong DELETE would not surface as an
  // error. The branch name `topic` alone does not say whose branch it is: the base repository may
  // have one of the same name.
  site.routes.set("DELETE /api/v3/repos/acme/widget/git/refs/heads/topic", {204, ""});
  auto merged = forge_merge_pull_request(testing::site_client(site, ForgeType::github), 2, {true, std::nullopt});
  ASSERT_TRUE(merged) << merged.error().display();
  // The kept branch is reported as a message within a successful result, because the merge itself
  // went through.
  EXPECT_EQ(*merged, std::vector<std::string>{
                         "The pull request was merged; its branch 'topic' lies in another repository and was left "
                         "there"});
  // The request log is searched by method, not by path, so a deletion sent to some other address
  // is caught as well.
  for (const auto& request : site.requests()) EXPECT_NE(request.method, "DELETE") << request.target;
}

}  // namespace
}  // namespace quaverlin::forge
