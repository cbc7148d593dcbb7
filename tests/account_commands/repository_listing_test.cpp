// One page of an account's repositories on each forge: the request each
// combination of workspace, search and page makes, and how the answers map
// into repositories. GitHub and GitLab are HTTPS servers on loopback (an
// Enterprise or self-managed host); Bitbucket Cloud is served from loopback.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "account_commands/account_listings.hpp"
#include "forge/api_base.hpp"
#include "http_fetch/http_fetch.hpp"
#include "json/write.hpp"
#include "records/record.hpp"
#include "support/recording_http_server.hpp"
#include "support/recording_https_server.hpp"
#include "support/scoped_env.hpp"

namespace quaverlin::account_commands {
namespace {

using config_records::ForgeType;
using testing::CannedReply;
using testing::RecordedRequest;

// Each test registers canned answers in StaticRoutes, calls forge_list_repositories, and then
// checks both the mapped result and the request the server recorded. Two fixtures supply the
// server: this one speaks HTTPS for GitHub and GitLab, BitbucketListing plain HTTP with a
// redirected API origin. Member order matters here: env_ is built from the CA file of forge_, and
// the handler of forge_ reads routes_, so routes_ must come first and env_ last. Destruction runs
// the other way, which keeps routes_ alive for as long as the server can call it.
class RepositoryListing : public ::testing::Test {
 protected:
  RepositoryListing() : env_("SSL_CERT_FILE", forge_.ca_file().string()) {}

  // Leaves workspace, search, page and is_oauth at their defaults; a test changes just the fields
  // its case is about.
  ForgeRepoListRequest request(ForgeType type) {
    ForgeRepoListRequest r;
    r.forge_type = type;
    r.hostname = forge_.host();
    r.token = "tok";
    return r;
  }
  // Needs at least one recorded request, since back() on an empty list is undefined; call it after
  // the listing.
  std::string last_target() { return forge_.requests().back().target; }

  testing::StaticRoutes routes_;
  // A 404 from routes_ is replaced by an empty success, so a test that cares only about the
  // request needs no route. GitHub's search wraps its results in an object, hence the separate
  // answer for it. The price is that a request to an unexpected target also succeeds with nothing
  // in it, so tests must check last_target() or a non-empty result. A route registered with status
  // 404 would never reach the client.
  testing::RecordingHttpsServer forge_{[this](const RecordedRequest& r) {
    auto routed = routes_.answer(r);
    if (routed.status != 404) return routed;
    if (r.target.starts_with("/api/v3/search/")) return CannedReply{200, R"({"total_count":0,"items":[]})"};
    return CannedReply{200, "[]"};
  }};
  testing::ScopedEnv env_;
};

// A workspace counts only when it is also known whether it is personal: "acme" with no flag asks
// for the same list as no workspace at all. With the flag, true gives affiliation=owner or user:,
// and false gives the orgs path or org:. An empty search is treated as no search, so the second
// case still pages through the plain list at page 3.
TEST_F(RepositoryListing, GitHubAsksByWorkspaceSearchAndPage) {
  struct Case {
    std::optional<std::string> workspace;
    std::optional<bool> personal;
    std::optional<std::string> search;
    std::uint32_t page;
    std::string target;
  };
  // Stops right after "page=" so that each case can append its own page number and affiliation, as
  // in "2&affiliation=owner".
  const std::string list = "/api/v3/user/repos?sort=updated&per_page=50&page=";
  const std::vector<Case> cases{
      {{}, {}, {}, 1, list + "1&affiliation=owner,collaborator,organization_member"},
      {{}, {}, std::string(""), 3, list + "3&affiliation=owner,collaborator,organization_member"},
      {std::string("octo"), true, {}, 2, list + "2&affiliation=owner"},
      {std::string("my org"), false, {}, 1, "/api/v3/orgs/my%20org/repos?type=all&sort=updated&per_page=50&page=1"},
      {std::string("acme"), {}, {}, 1, list + "1&affiliation=owner,collaborator,organization_member"},
      {std::string("octo"), true, std::string("cli tool"), 1,
       "/api/v3/search/repositories?q=cli%20tool+user:octo&sort=updated&per_page=50&page=1"},
      {std::string("acme"), false, std::string("x"), 4,
       "/api/v3/search/repositories?q=x+org:acme&sort=updated&per_page=50&page=4"},
      // Without a workspace the search reads the list the user is shown.
      {{}, {}, std::string("x"), 1,
       "/api/v3/user/repos?sort=updated&per_page=100&page=1&affiliation=owner,collaborator,organization_member"},
  };
  for (const auto& c : cases) {
    auto r = request(ForgeType::github);
    r.workspace = c.workspace;
    r.workspace_is_personal = c.personal;
    r.search = c.search;
    r.page = c.page;
    // No route is set in this test, so the empty fallback answers each request and only the target
    // is of interest.
    auto listed = forge_list_repositories(r);
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_EQ(last_target(), c.target);
  }
  // One request stands for all of them here, because the cases differ in their query and not in
  // the token. Header names are looked up in lower case, and at() throws if one was not sent.
  const auto seen = forge_.requests().back();
  EXPECT_EQ(seen.headers.at("authorization"), "Bearer tok");
  EXPECT_EQ(seen.headers.at("accept"), "application/vnd.github+json");
  EXPECT_EQ(seen.headers.at("user-agent"), "Quaverlin");
}

// The search is matched on this side, over a list of up to 100, ignoring case. "BILLING" finds
// acme-org/Billing-Service through its full name, as its description is "invoices", and
// friend/tools through its description "billing CLI". me/notes matches in neither and drops out,
// while the other two keep the order of the answer.
TEST_F(RepositoryListing, AGitHubSearchFindsWhatTheListShows) {
  // An organisation's and a collaboration's repositories beside the user's own.
  auto repo = [](const std::string& full, const std::string& description) {
    const std::string owner = full.substr(0, full.find('/'));
    // The name is the fixed "n", so a hit cannot come from that field. The arguments are pasted
    // into the JSON unescaped and must hold no quotes or backslashes.
    return R"({"full_name":")" + full + R"(","name":"n","clone_url":"https://h/)" + full + R"(.git","description":")" +
           description + R"(","private":false,"updated_at":"2026-01-01T00:00:00Z","owner":{"login":")" + owner +
           R"("}})";
  };
  // This exact target has to be asked for: any other would get the empty fallback list, and the
  // comparison of names below would fail.
  routes_.set("/api/v3/user/repos?sort=updated&per_page=100&page=1&affiliation=owner,collaborator,organization_member",
              {200, "[" + repo("me/notes", "Personal notes") + "," + repo("acme-org/Billing-Service", "invoices") + "," +
                        repo("friend/tools", "billing CLI") + "]"});
  auto r = request(ForgeType::github);
  r.search = "BILLING";
  auto listed = forge_list_repositories(r);
  ASSERT_TRUE(listed) << listed.error().display();
  std::vector<std::string> names;
  for (const auto& found : *listed) names.push_back(found.full_name);
  EXPECT_EQ(names, (std::vector<std::string>{"acme-org/Billing-Service", "friend/tools"}));
}

// Walks one target through a good answer, a refusal and a body of the wrong shape. In the good
// answer the owner is lifted out of owner.login, and a default_branch of null becomes "main".
TEST_F(RepositoryListing, GitHubAnswersMapIntoRepositories) {
  routes_.set("/api/v3/user/repos?sort=updated&per_page=50&page=1&affiliation=owner,collaborator,organization_member",
              {200, R"([{"full_name":"o/a","name":"a","clone_url":"https://h/o/a.git","description":"d",
                         "default_branch":null,"private":false,"updated_at":"2026-01-01T00:00:00Z","owner":{"login":"o"}}])"});
  auto listed = forge_list_repositories(request(ForgeType::github));
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(records::to_json(*listed),
            R"([{"full_name":"o/a","owner":"o","name":"a","clone_url":"https://h/o/a.git","description":"d",)"
            R"("default_branch":"main","private":false,"updated_at":"2026-01-01T00:00:00Z"}])");

  // Setting the same target again replaces its earlier answer, so the next call sees the 401
  // instead of the list.
  routes_.set("/api/v3/user/repos?sort=updated&per_page=50&page=1&affiliation=owner,collaborator,organization_member",
              {401, ""});
  EXPECT_EQ(forge_list_repositories(request(ForgeType::github)).error().text(),
            "GitHub error: authentication failed (401)");
  // Valid JSON that is not an array must be reported as a parse failure and not as an empty list.
  // Only the start of the message is compared, which leaves the parser's own wording free to
  // change.
  routes_.set("/api/v3/user/repos?sort=updated&per_page=50&page=1&affiliation=owner,collaborator,organization_member",
              {200, R"({"not":"a list"})"});
  EXPECT_TRUE(forge_list_repositories(request(ForgeType::github)).error().text().starts_with("Failed to parse GitHub response: "));
}

// GitHub may answer an update time of null, an organisation's list may
// leave out the clone address and the update time, and a search result's
// owner may be null: such an entry is listed with what stands in for them
// (its web address with ".git", no time, the first segment of its full
// name), and only one without any address to clone from is left out.
TEST_F(RepositoryListing, OneOddGitHubEntryNeverFailsItsList) {
  // The well-formed neighbour in each case. It shows that an odd entry does not take the others
  // with it, and since it has no default_branch at all, it also covers that field being absent.
  const std::string good =
      R"({"full_name":"o/a","name":"a","clone_url":"https://h/o/a.git","html_url":"https://h/o/a","description":null,)"
      R"("private":false,"updated_at":"2026-01-01T00:00:00Z","owner":{"login":"o"}})";
  // The expected form of the entry above: the owner is flattened to "o", the missing branch reads
  // "main", the null description stays null and html_url is not carried over.
  const std::string listed_as = R"({"full_name":"o/a","owner":"o","name":"a","clone_url":"https://h/o/a.git",)"
                                R"("description":null,"default_branch":"main","private":false,)"
                                R"("updated_at":"2026-01-01T00:00:00Z"})";
  struct Case {
    std::string what;
    std::string route;
    std::optional<std::string> workspace;
    std::optional<bool> personal;
    std::optional<std::string> search;
    std::string answer;
    std::string listed;
  };
  const std::vector<Case> cases{
      {"an update time of null",
       "/api/v3/user/repos?sort=updated&per_page=50&page=1&affiliation=owner,collaborator,organization_member",
       {}, {}, {},
       "[" + good +
           R"(,{"full_name":"o/b","name":"b","clone_url":"https://h/o/b.git","html_url":"https://h/o/b",)"
           R"("description":"d","default_branch":"dev","private":true,"updated_at":null,"owner":{"login":"o"}}])",
       "[" + listed_as +
           R"(,{"full_name":"o/b","owner":"o","name":"b","clone_url":"https://h/o/b.git","description":"d",)"
           R"("default_branch":"dev","private":true,"updated_at":""}])"},
      {"an organisation's entries without clone address or time",
       "/api/v3/orgs/acme/repos?type=all&sort=updated&per_page=50&page=1", std::string("acme"), false, {},
       "[" + good +
           R"(,{"full_name":"acme/c","name":"c","html_url":"https://h/acme/c","description":null,"private":false,)"
           R"("owner":{"login":"acme"}},)"
           R"({"full_name":"acme/d","name":"d","description":null,"private":false,"owner":{"login":"acme"}}])",
       "[" + listed_as +
           R"(,{"full_name":"acme/c","owner":"acme","name":"c","clone_url":"https://h/acme/c.git","description":null,)"
           R"("default_branch":"main","private":false,"updated_at":""}])"},
      {"a search result without an owner",
       "/api/v3/search/repositories?q=e+user:o&sort=updated&per_page=50&page=1", std::string("o"), true,
       std::string("e"),
       R"({"total_count":2,"incomplete_results":false,"items":[)" + good +
           R"(,{"full_name":"team/e","name":"e","clone_url":"https://h/team/e.git","html_url":"https://h/team/e",)"
           R"("description":null,"default_branch":"main","private":false,"updated_at":"2026-02-02T00:00:00Z",)"
           R"("owner":null}]})",
       "[" + listed_as +
           R"(,{"full_name":"team/e","owner":"team","name":"e","clone_url":"https://h/team/e.git","description":null,)"
           R"("default_branch":"main","private":false,"updated_at":"2026-02-02T00:00:00Z"}])"},
  };
  for (const auto& c : cases) {
    routes_.set(c.route, {200, c.answer});
    auto r = request(ForgeType::github);
    r.workspace = c.workspace;
    r.workspace_is_personal = c.personal;
    r.search = c.search;
    auto listed = forge_list_repositories(r);
    // Records the failure and moves on, so that one broken case does not hide the results of the
    // others, as an ASSERT would.
    if (!listed) {
      ADD_FAILURE() << c.what << ": " << listed.error().display();
      continue;
    }
    // Confirms that the answer came from the route of this case and not from the handler's
    // fallback.
    EXPECT_EQ(last_target(), c.route) << c.what;
    EXPECT_EQ(records::to_json(*listed), c.listed) << c.what;
  }
  // A search of the whole list reads the same entries.
  routes_.set("/api/v3/user/repos?sort=updated&per_page=100&page=1&affiliation=owner,collaborator,organization_member",
              {200, cases[0].answer});
  // "O/" matches o/a and o/b once case is ignored, so nothing is filtered out and the result must
  // equal that of the first case. What differs is the way there: the target with per_page=100 and
  // the local filter.
  auto r = request(ForgeType::github);
  r.search = "O/";
  auto found = forge_list_repositories(r);
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(records::to_json(*found), cases[0].listed);
}

// As on GitHub, a workspace without the personal flag falls back to the general list, here
// membership=true. A personal one asks for owned=true and does not put its name in the request. A
// group goes into the path as a single segment, so the slash of "team/sub" must be sent as %2F,
// and its search is left to the server as &search=a%20b.
TEST_F(RepositoryListing, GitLabAsksByGroupAndMapsVisibility) {
  struct Case {
    std::optional<std::string> workspace;
    std::optional<bool> personal;
    std::optional<std::string> search;
    std::string target;
  };
  const std::vector<Case> cases{
      {{}, {}, {}, "/api/v4/projects?membership=true&order_by=updated_at&per_page=50&page=1"},
      {std::string("me"), true, std::string(""), "/api/v4/projects?owned=true&order_by=updated_at&per_page=50&page=1"},
      {std::string("team/sub"), false, std::string("a b"),
       "/api/v4/groups/team%2Fsub/projects?order_by=updated_at&per_page=50&page=1&search=a%20b"},
      {std::string("team"), {}, {}, "/api/v4/projects?membership=true&order_by=updated_at&per_page=50&page=1"},
  };
  for (const auto& c : cases) {
    auto r = request(ForgeType::gitlab);
    r.workspace = c.workspace;
    r.workspace_is_personal = c.personal;
    r.search = c.search;
    ASSERT_TRUE(forge_list_repositories(r));
    EXPECT_EQ(last_target(), c.target);
  }
  EXPECT_EQ(forge_.requests().back().headers.at("private-token"), "tok");
  // The same token travels differently once is_oauth is set: as an Authorization bearer header
  // instead of private-token.
  auto oauth = request(ForgeType::gitlab);
  oauth.is_oauth = true;
  // The first project leaves out default_branch and is "internal", the second names "dev" and is
  // "public", so the pair covers both outcomes of each mapping.
  routes_.set("/api/v4/projects?membership=true&order_by=updated_at&per_page=50&page=1",
              {200, R"([{"path_with_namespace":"g/p","name":"p","http_url_to_repo":"https://h/g/p.git",
                         "visibility":"internal","last_activity_at":"2026-02-02T00:00:00Z","namespace":{"path":"g"}},
                        {"path_with_namespace":"g/q","name":"q","http_url_to_repo":"https://h/g/q.git",
                         "visibility":"public","default_branch":"dev","last_activity_at":"2026-01-01T00:00:00Z",
                         "namespace":{"path":"g"}}])"});
  auto listed = forge_list_repositories(oauth);
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(forge_.requests().back().headers.at("authorization"), "Bearer tok");
  // Must stop the test on a wrong size, because the lines below index both elements.
  ASSERT_EQ(listed->size(), 2U);
  EXPECT_TRUE((*listed)[0].is_private) << "only public is not private";
  EXPECT_EQ((*listed)[0].default_branch, "main");
  EXPECT_EQ((*listed)[0].owner, "g");
  EXPECT_FALSE((*listed)[1].is_private);
  EXPECT_EQ((*listed)[1].default_branch, "dev");
}

// Bitbucket Cloud from loopback.
class BitbucketListing : public ::testing::Test {
 protected:
  // The client has to accept plain HTTP on loopback and send its Bitbucket calls to cloud_, which
  // is already running because it is a member. If the origin is refused, the assertion keeps the
  // test body from running at all.
  void SetUp() override {
    http_fetch::allow_loopback_http_for_testing(true);
    ASSERT_TRUE(forge::set_api_origin_for_testing(cloud_.origin()));
  }
  // Both settings are made through free functions and do not belong to the fixture, so they would
  // reach later tests if they were not undone. GoogleTest calls this even after a fatal failure in
  // SetUp.
  void TearDown() override {
    forge::set_api_origin_for_testing("");
    http_fetch::allow_loopback_http_for_testing(false);
  }
  // Builds an entry without a workspace object or a main branch, so owner and default branch have
  // to be filled in by the code under test. With https_link false the clone list is empty and the
  // html link is the one address left; otherwise an ssh link stands before the https one.
  static std::string repo(const std::string& full_name, const std::string& updated, bool https_link = true) {
    const std::string html = R"("html":{"href":"https://bb/)" + full_name + R"("})";
    const std::string links = https_link ? R"({"clone":[{"name":"ssh","href":"git@x"},{"name":"https","href":"https://bb/)" +
                                               full_name + R"(.git"}],)" + html + "}"
                                         : R"({"clone":[],)" + html + "}";
    return R"({"full_name":")" + full_name + R"(","name":"n","is_private":true,"updated_on":")" + updated +
           R"(","links":)" + links + "}";
  }

  testing::StaticRoutes routes_;
  // There is no empty-list fallback as in RepositoryListing: a target without a route gets
  // whatever routes_ itself answers. routes_ is declared first because the handler uses it.
  testing::RecordingHttpServer cloud_{[this](const RecordedRequest& r) { return routes_.answer(r); }};
};

// The same request object is used with a workspace, then without one, then for a second page, so
// the later steps depend on which fields were reset before them.
TEST_F(BitbucketListing, AWorkspaceIsOnePageAndWithoutOneAllWorkspacesAreMerged) {
  // The search is passed on as the quoted filter name~"app", percent-encoded. The page holds the
  // same repository twice, and only the first copy lacks an https link; the clone address without
  // ".git" checked below shows that the first copy is the one kept.
  routes_.set("/2.0/repositories/my%20ws?sort=-updated_on&pagelen=50&page=1&q=name~%22app%22",
              {200, R"({"values":[)" + repo("my ws/app", "2026-01-01", false) + "," + repo("my ws/app", "2025-01-01") +
                        "]}"});
  // The host is the public one although the calls land on cloud_, since it is the origin set in
  // SetUp that redirects them.
  ForgeRepoListRequest r;
  r.forge_type = ForgeType::bitbucket;
  r.hostname = "bitbucket.org";
  r.token = "app-pass";
  r.username = "me";
  r.workspace = "my ws";
  r.search = "app";
  auto one = forge_list_repositories(r);
  ASSERT_TRUE(one) << one.error().display();
  ASSERT_EQ(one->size(), 1U) << "a repository met twice is listed once";
  EXPECT_EQ((*one)[0].owner, "my ws") << "from the full name without a workspace slug";
  EXPECT_EQ((*one)[0].clone_url, "https://bb/my ws/app");
  EXPECT_EQ((*one)[0].default_branch, "main");
  // With a user name the token is sent as Basic credentials; after username is reset further down,
  // the same token goes out as a bearer token.
  EXPECT_EQ(cloud_.requests().back().headers.at("authorization"), "Basic bWU6YXBwLXBhc3M=");

  // The link to the next page is an absolute address, so it has to be built from the origin the
  // server got at run time.
  const std::string next = cloud_.origin() + "/2.0/user/workspaces?pagelen=100&page=2";
  // Workspace "a" appears on both pages and must not be listed twice. "b" is found only by
  // following the link.
  routes_.set("/2.0/user/workspaces?pagelen=100",
              {200, R"({"values":[{"workspace":{"slug":"a","name":"A"}}],"next":")" + next + "\"}"});
  routes_.set("/2.0/user/workspaces?pagelen=100&page=2",
              {200, R"({"values":[{"workspace":{"slug":"b"}},{"workspace":{"slug":"a"}}]})"});
  // These two detail answers serve the workspace listing at the end. "a" is called "A" in the list
  // but "Team A" here, and the detail is what the result must show.
  routes_.set("/2.0/workspaces/a", {200, R"({"name":"Team A"})"});
  routes_.set("/2.0/workspaces/b", {500, ""});
  // a/shared is in both workspaces with different dates. The copy met first, of 2026-03-01, is
  // kept, so it sorts below b/new of 2026-05-01; had the copy of 2027-01-01 won, a/shared would
  // lead the list.
  routes_.set("/2.0/repositories/a?sort=-updated_on&pagelen=50&page=1",
              {200, R"({"values":[)" + repo("a/old", "2025-01-01") + "," + repo("a/shared", "2026-03-01") + "]}"});
  routes_.set("/2.0/repositories/b?sort=-updated_on&pagelen=50&page=1",
              {200, R"({"values":[)" + repo("b/new", "2026-05-01") + "," + repo("a/shared", "2027-01-01") + "]}"});
  r.workspace.reset();
  r.search.reset();
  r.username.reset();
  auto merged = forge_list_repositories(r);
  ASSERT_TRUE(merged) << merged.error().display();
  std::vector<std::string> names;
  for (const auto& found : *merged) names.push_back(found.full_name);
  EXPECT_EQ(names, (std::vector<std::string>{"b/new", "a/shared", "a/old"}))
      << "newest first; a repository met twice is listed once, the first time";
  EXPECT_EQ(cloud_.requests().back().headers.at("authorization"), "Bearer app-pass");
  // The three merged repositories all fit on page 1, so page 2 is a successful empty list and not
  // an error.
  r.page = 2;
  EXPECT_TRUE(forge_list_repositories(r)->empty()) << "a page beyond the merged list";

  auto workspaces = forge_list_workspaces(ForgeType::bitbucket, "bitbucket.org", "app-pass", std::nullopt, false);
  ASSERT_TRUE(workspaces) << workspaces.error().display();
  EXPECT_EQ(records::to_json(*workspaces),
            R"([{"slug":"a","name":"Team A","is_personal":false},{"slug":"b","name":"b","is_personal":false}])")
      << "a failed detail lookup falls back to the slug";
}

}  // namespace
}  // namespace quaverlin::account_commands
