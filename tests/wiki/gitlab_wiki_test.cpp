// A GitLab project's wiki through the REST API: the exact requests (project
// path as one segment, the token in the header its kind asks for), rows and
// pages built from GitLab's answers, and its refusals in words.

#include <gtest/gtest.h>

#include "forge/api_base.hpp"
#include "support/recording_http_server.hpp"
#include "wiki/gitlab_wiki.hpp"

namespace quaverlin::wiki {
namespace {

using quaverlin::testing::CannedReply;
using quaverlin::testing::RecordedRequest;

class GitLabWiki : public ::testing::Test {
 protected:
  GitLabWiki() { EXPECT_TRUE(forge::set_api_origin_for_testing(server.origin())); }
  ~GitLabWiki() override { forge::set_api_origin_for_testing(""); }
  GitLabWikiClient client(bool oauth = false) const {
    return GitLabWikiClient{"gitlab.example.com", "acme/platform", "widget", std::string("glpat-1"), oauth};
  }

  CannedReply reply{200, "[]"};
  quaverlin::testing::RecordingHttpServer server{[this](const RecordedRequest&) { return reply; }};
};

TEST_F(GitLabWiki, SearchSendsTheQueryEncodedAndKeepsTwentyRows) {
  std::string many = "[";
  for (int i = 0; i < 35; ++i) many += (i ? "," : "") + std::string(R"({"filename":"Page-)") + std::to_string(i) + R"(.md","data":"x"})";
  reply.body = many + "]";
  auto rows = search_gitlab_wiki(client(), "release notes");
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(rows->size(), 20u);
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.target, "/api/v4/projects/acme%2Fplatform%2Fwidget/search?scope=wiki_blobs&search=release%20notes");
  EXPECT_EQ(request.headers.at("private-token"), "glpat-1");
  EXPECT_FALSE(request.headers.contains("authorization"));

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
  struct Case {
    CannedReply answer;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{{404, "{}"}, "Not found: Wiki page 'Home' not found."},
                                         {{403, "{}"}, "GitLab API returned 403 Forbidden"},
                                         {{200, "not json"}, "Failed to parse GitLab response: "}}) {
    reply = c.answer;
    auto failed = read_gitlab_wiki_page(client(), "Home");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().display().starts_with(c.text)) << failed.error().display();
  }
  reply = {500, "{}"};
  auto search = search_gitlab_wiki(client(), "x");
  ASSERT_FALSE(search);
  EXPECT_EQ(search.error().text(), "GitLab search returned 500 Internal Server Error");
}

}  // namespace
}  // namespace quaverlin::wiki
