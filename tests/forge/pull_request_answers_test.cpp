// A pull request's web address and state as each forge's stand-in answers
// them: only an http(s) address of bounded length is kept as the link, and
// an answer with a state this system does not know is refused (a list
// leaves it out).

#include <gtest/gtest.h>

#include "forge/forge_site.hpp"
#include "forge/pull_requests.hpp"
#include "json/write.hpp"

namespace quaverlin::forge {
namespace {

using config_records::ForgeType;
using testing::ForgeSite;

// The text goes through the JSON writer, so the result already carries its own quotes and a line
// feed in it becomes an escape. The answer builders below therefore add no quotes around it;
// without the escape, the address with a line feed would make the whole answer invalid JSON
// instead of testing the address rule.
std::string quoted(const std::string& text) { return json::to_string(json::Value(text)); }

struct Forge {
  const char* name;
  ForgeType type;
  std::string one;   // the path of pull request 1
  std::string list;  // the path of the list
  std::string open;  // the forge's word for an open pull request
  std::string (*answer)(int number, const std::string& url, const std::string& state);
  bool paged;  // the list is a page object
};

// GitHub's shape: the address is a top-level field and each branch is an object holding a ref and
// a commit.
std::string github_pr(int number, const std::string& url, const std::string& state) {
  return R"({"number":)" + std::to_string(number) + R"(,"html_url":)" + quoted(url) + R"(,"title":"t","state":)" +
         quoted(state) + R"(,"head":{"ref":"topic","sha":"1"},"base":{"ref":"main","sha":"2"}})";
}

// GitLab's shape: the number is read from iid, and the branches are plain strings.
std::string gitlab_mr(int number, const std::string& url, const std::string& state) {
  return R"({"iid":)" + std::to_string(number) + R"(,"web_url":)" + quoted(url) + R"(,"title":"t","state":)" +
         quoted(state) + R"(,"source_branch":"topic","target_branch":"main"})";
}

// Bitbucket's shape: the address sits two objects deep, under links.html.href, so a reader that
// looks only at the top level finds none.
std::string bitbucket_pr(int number, const std::string& url, const std::string& state) {
  return R"({"id":)" + std::to_string(number) + R"(,"title":"t","state":)" + quoted(state) +
         R"(,"links":{"html":{"href":)" + quoted(url) +
         R"(}},"source":{"branch":{"name":"topic"}},"destination":{"branch":{"name":"main"}}})";
}

// Built on the first call and kept until the program ends, so the reference stays valid. The name
// must match the forge's name in error texts, since the state test builds its expected message
// from it.
const std::vector<Forge>& forges() {
  static const std::vector<Forge> all = {
      {"GitHub", ForgeType::github, "/api/v3/repos/acme/widget/pulls/1", "/api/v3/repos/acme/widget/pulls", "open",
       github_pr, false},
      {"GitLab", ForgeType::gitlab, "/api/v4/projects/acme%2Fwidget/merge_requests/1",
       "/api/v4/projects/acme%2Fwidget/merge_requests", "opened", gitlab_mr, false},
      {"Bitbucket", ForgeType::bitbucket, "/2.0/repositories/acme/widget/pullrequests/1",
       "/2.0/repositories/acme/widget/pullrequests", "OPEN", bitbucket_pr, true},
  };
  return all;
}

TEST(PullRequestAnswers, OnlyABoundedHttpAddressIsKeptAsTheLink) {
  const std::string good = "https://forge.zorv/acme/widget/pull/1";
  struct Case {
    const char* name;
    std::string url;
    std::string kept;
  };
  // The bound is inclusive. The good address is 37 bytes: with "?" and a fill of the bound minus
  // 38 it is exactly as long as the bound and is kept; one more fill byte puts it one past and it
  // is dropped.
  const std::vector<Case> cases = {
      {"an https address", good, good},
      {"an http address", "http://forge.zorv/acme/widget/pull/1", "http://forge.zorv/acme/widget/pull/1"},
      {"a script", "javascript:alert(document.cookie)", ""},
      {"a data address", "data:text/html,<script>alert(1)</script>", ""},
      {"an address with a user part", "https://forge.zorv@evil.zorv/x", ""},
      {"an address with a line feed", good + "\nx", ""},
      {"an address at the bound", good + "?" + std::string(kMaxPullRequestUrlBytes - good.size() - 1, 'a'),
       good + "?" + std::string(kMaxPullRequestUrlBytes - good.size() - 1, 'a')},
      {"an address past the bound", good + "?" + std::string(kMaxPullRequestUrlBytes - good.size(), 'a'), ""},
  };
  ForgeSite site;
  for (const auto& forge : forges()) {
    const auto client = testing::site_client(site, forge.type);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(forge.name) + ": " + c.name);
      // Setting the same route again replaces the answer of the case before. The state is the
      // forge's own word for open, so only the address differs between cases.
      site.routes.set("GET " + forge.one, {200, forge.answer(1, c.url, forge.open)});
      auto pr = forge_get_pull_request(client, 1);
      // A refused address does not fail the read: the pull request still arrives, with its number
      // and an empty url.
      ASSERT_TRUE(pr) << pr.error().display();
      EXPECT_EQ(pr->url, c.kept);
      EXPECT_EQ(pr->number, 1);
    }
  }
}

TEST(PullRequestAnswers, AnUnknownStateIsRefusedAndLeftOutOfAList) {
  ForgeSite site;
  const std::string url = "https://forge.zorv/acme/widget/pull/";
  for (const auto& forge : forges()) {
    SCOPED_TRACE(forge.name);
    const auto client = testing::site_client(site, forge.type);
    site.routes.set("GET " + forge.one, {200, forge.answer(1, url + "1", "hacked<b>")});
    auto pr = forge_get_pull_request(client, 1);
    ASSERT_FALSE(pr);
    // The message names the forge but does not repeat the unknown state it sent.
    EXPECT_EQ(pr.error().text(), "Failed to parse " + std::string(forge.name) + " response: the pull request's state is unknown");

    // Entry 1 is good, entry 2 has a known address but a state of 100000 letters, and entry 3 has
    // a known state but a script address. One list thus shows both outcomes: a bad state drops its
    // entry, while a bad address only empties the link.
    const std::string entries = "[" + forge.answer(1, url + "1", forge.open) + "," +
                                forge.answer(2, url + "2", std::string(100000, 'x')) + "," +
                                forge.answer(3, "javascript:alert(1)", forge.open) + "]";
    site.routes.set("GET " + forge.list, {200, forge.paged ? R"({"values":)" + entries + "}" : entries});
    auto listed = forge_list_pull_requests(client, PullRequestListState::open);
    ASSERT_TRUE(listed) << listed.error().display();
    // Entry 2 is gone and the others keep their order, so index 1 holds number 3. The size is
    // asserted because the lines below index into the items.
    ASSERT_EQ(listed->items.size(), 2U);
    EXPECT_EQ(listed->items[0].number, 1);
    EXPECT_EQ(listed->items[0].url, url + "1");
    EXPECT_EQ(listed->items[1].number, 3);
    EXPECT_EQ(listed->items[1].url, "");
  }
}

}  // namespace
}  // namespace quaverlin::forge
