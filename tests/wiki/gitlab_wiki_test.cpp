// A GitLab project's wiki through the REST API: the exact requests (project
// path as one segment, the token in the header its kind asks for), rows and
// pages built from GitLab's answers, and its refusals in words.

#include <gtest/gtest.h>

#include "forge/api_base.hpp"
#include "json/parse.hpp"
#include "support/recording_http_server.hpp"
#include "wiki/git_wiki_tree.hpp"
#include "wiki/gitlab_wiki.hpp"

namespace quaverlin::wiki {
namespace {

using quaverlin::testing::CannedReply;
using quaverlin::testing::RecordedRequest;

// Sends the client's API calls to a local recording server for the length of one test. The
// constructor body runs once the members exist, so server.origin() is ready there, and the
// destructor body runs before they are destroyed, so the override is dropped while the server
// still stands.
class GitLabWiki : public ::testing::Test {
 protected:
  GitLabWiki() { EXPECT_TRUE(forge::set_api_origin_for_testing(server.origin())); }
  ~GitLabWiki() override { forge::set_api_origin_for_testing(""); }
  // The owner holds a slash, as a nested group does, so the project path the tests expect has two
  // escaped slashes. The flag picks the header: private-token when false, an authorization Bearer
  // when true.
  GitLabWikiClient client(bool oauth = false) const {
    return GitLabWikiClient{"gitlab.example.com", "acme/platform", "widget", std::string("glpat-1"), oauth};
  }

  // The server's handler reads this through `this` at every request, so a test changes the next
  // answer by assigning to it. It must stay declared before the server, to be built first and
  // destroyed last.
  CannedReply reply{200, "[]"};
  quaverlin::testing::RecordingHttpServer server{[this](const RecordedRequest&) { return reply; }};
};

TEST_F(GitLabWiki, SearchSendsTheQueryEncodedAndKeepsTwentyRows) {
  std::string many = "[";
  // Builds 35 hits, more than the 20 rows expected below, so the cut is made on the client's side
  // whatever the server returns.
  for (int i = 0; i < 35; ++i) many += (i ? "," : "") + std::string(R"({"filename":"Page-)") + std::to_string(i) + R"(.md","data":"x"})";
  reply.body = many + "]";
  auto rows = search_gitlab_wiki(client(), "release notes");
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(rows->size(), 20u);
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.target, "/api/v4/projects/acme%2Fplatform%2Fwidget/search?scope=wiki_blobs&search=release%20notes");
  EXPECT_EQ(request.headers.at("private-token"), "glpat-1");
  EXPECT_FALSE(request.headers.contains("authorization"));

  // The data is 250 characters long and the snippet keeps 200: all 150 a's and 50 of the 100 b's.
  // The other hits show that one trailing ".md" is dropped, that ".markdown" stays, and that data
  // of another type gives an empty snippet.
  reply.body = R"([{"filename":"Getting-Started.md","data":")" + std::string(150, 'a') + std::string(100, 'b') +
               R"("},{"filename":"notes.markdown"},{"filename":"page.md.md","data":7}])";
  rows = search_gitlab_wiki(client(true), "x");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].slug, "Getting-Started");
  EXPECT_EQ((*rows)[0].title, "Getting Started");
  EXPECT_EQ((*rows)[0].snippet, std::string(150, 'a') + std::string(50, 'b'));
  EXPECT_EQ((*rows)[0].url, "https://gitlab.example.com/acme/platform/widget/-/wikis/Getting-Started");
  EXPECT_EQ((*rows)[1].slug, "notes.markdown");
  EXPECT_EQ((*rows)[2].slug, "page.md");
  EXPECT_EQ((*rows)[2].snippet, "");
  EXPECT_EQ(server.requests().at(1).headers.at("authorization"), "Bearer glpat-1");
}

TEST_F(GitLabWiki, PagesAreReadBySlugAndFailuresAreTold) {
  reply.body = R"({"slug":"Home","content":"# Welcome"})";
  auto page = read_gitlab_wiki_page(client(), "Home");
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->title, "Home") << "no title: the slug asked for";
  EXPECT_EQ(page->content, "# Welcome");
  EXPECT_EQ(server.requests().back().target, "/api/v4/projects/acme%2Fplatform%2Fwidget/wikis/Home");
  // A slug an agent sent stays one segment: ".." never reads the project.
  ASSERT_TRUE(read_gitlab_wiki_page(client(), ".."));
  EXPECT_EQ(server.requests().back().target, "/api/v4/projects/acme%2Fplatform%2Fwidget/wikis/%2E%2E");
  struct Case {
    CannedReply answer;
    std::string text;
  };
  // Texts are matched as prefixes because the parse failure goes on with the parser's own detail.
  for (const auto& c : std::vector<Case>{{{404, "{}"}, "Not found: Wiki page 'Home' not found."},
                                         {{403, "{}"}, "GitLab API returned 403 Forbidden"},
                                         {{200, "not json"}, "Failed to parse GitLab response: "}}) {
    reply = c.answer;
    auto failed = read_gitlab_wiki_page(client(), "Home");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().display().starts_with(c.text)) << failed.error().display();
  }
  // The status is judged before the body: "{}" is not a list of hits, yet the error speaks of the
  // 500.
  reply = {500, "{}"};
  auto search = search_gitlab_wiki(client(), "x");
  ASSERT_FALSE(search);
  EXPECT_EQ(search.error().text(), "GitLab search returned 500 Internal Server Error");
}

// A page of megabytes is read, and shows its start up to a character with
// the note every wiki's long page ends with.
TEST_F(GitLabWiki, ALongPageIsReadCutWithANote) {
  constexpr std::size_t kWhole = 3 * 1024 * 1024;
  // The limit is 524288 bytes, so 524287 a's leave room for one byte more, and the two-byte é
  // straddles the cut. It has to be dropped whole, which is why the note says 524287.
  const std::string start(kMaxPageBytes - 1, 'a');
  reply.body = R"({"slug":"Big","title":"Big","content":")" + start + "\u00e9" +
               std::string(kWhole - start.size() - 2, 'b') + R"("})";
  auto page = read_gitlab_wiki_page(client(), "Big");
  ASSERT_TRUE(page) << page.error().text();
  const std::string shown = start + "\n\n[The page is 3145728 bytes long; only its first 524287 are shown.]";
  // Compared inside EXPECT_TRUE so that a failure prints the size and 120 bytes around the cut,
  // not two texts of half a megabyte.
  EXPECT_TRUE(page->content == shown) << page->content.size() << " bytes: "
                                      << page->content.substr(kMaxPageBytes - 8, 120);
  EXPECT_EQ(page->url, "https://gitlab.example.com/acme/platform/widget/-/wikis/Big");
}

TEST(GitLabWikiSearchHit, SlugTitleSnippetAndAddress) {
  const GitLabWikiClient client{"gitlab.example.com", "acme", "widget", std::nullopt, false};
  // This is 201 characters in 203 bytes. The expected snippet keeps 200 characters, which is 201
  // bytes, so the limit counts characters and does not split one.
  const std::string long_data = std::string(199, 'a') + "\u00e9\u00e9";
  struct Case {
    std::string hit;
    WikiSearchResult row;
  };
  const std::vector<Case> cases{
      {R"({"filename":"release-notes.md","data":"Notes"})",
       {"release notes", "release-notes", "Notes", "https://gitlab.example.com/acme/widget/-/wikis/release-notes"}},
      {R"({"filename":"setup-guide.txt","data":""})",
       {"setup guide.txt", "setup-guide.txt", "", "https://gitlab.example.com/acme/widget/-/wikis/setup-guide.txt"}},
      {R"({"filename":"a.md.md"})", {"a.md", "a.md", "", "https://gitlab.example.com/acme/widget/-/wikis/a.md"}},
      {R"({"filename":7,"data":null})", {"", "", "", "https://gitlab.example.com/acme/widget/-/wikis/"}},
      {R"({"filename":"x.md","data":")" + long_data + R"("})",
       {"x", "x", std::string(199, 'a') + "\u00e9", "https://gitlab.example.com/acme/widget/-/wikis/x"}},
  };
  for (const auto& c : cases) {
    // The mapper is called directly, without a server. A filename that is not a string still gives
    // a row, with an empty slug and an address ending in "/wikis/".
    const auto row = map_gitlab_wiki_search_hit(json::parse(c.hit).value(), client);
    EXPECT_EQ(row.title, c.row.title) << c.hit;
    EXPECT_EQ(row.slug, c.row.slug) << c.hit;
    EXPECT_EQ(row.snippet, c.row.snippet) << c.hit;
    EXPECT_EQ(row.url, c.row.url) << c.hit;
  }
}

}  // namespace
}  // namespace quaverlin::wiki
