// The Confluence and Taiga wikis over HTTPS against local servers: the exact
// requests (CQL literals that stay closed, ids as one path segment, each
// account kind's authentication) and rows and pages built from the answers.

#include <functional>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/recording_https_server.hpp"
#include "support/scoped_env.hpp"
#include "text/base64.hpp"
#include "wiki/confluence.hpp"
#include "wiki/git_wiki_tree.hpp"
#include "wiki/taiga_wiki.hpp"

namespace quaverlin::wiki {
namespace {

using quaverlin::testing::CannedReply;
using quaverlin::testing::RecordedRequest;

// Each request takes the next entry of replies, and one beyond the last gets a 500, so a request a
// test did not plan for shows up as a failed read. The replies and their index are declared before
// the server because its handler reads them: they are built first and destroyed last.
class WikiServer : public ::testing::Test {
 protected:
  // The server's certificate comes from its own authority, so the client must be pointed at that
  // authority's file before its first request or the TLS handshake fails.
  WikiServer() { env.set("SSL_CERT_FILE", server.ca_file().string()); }
  std::vector<CannedReply> replies;
  std::size_t next = 0;
  quaverlin::testing::RecordingHttpsServer server{[this](const RecordedRequest&) {
    return next < replies.size() ? replies[next++] : CannedReply{500, "{}"};
  }};
  quaverlin::testing::ScopedEnv env;
};

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t k = 0; k < times; ++k) out += piece;
  return out;
}

TEST_F(WikiServer, ConfluenceSearchesTheSpaceWithALiteralThatStaysClosed) {
  // The site may be given as a full address with a trailing slash; the client keeps the bare host.
  const auto client = new_confluence_client("https://" + server.host() + "/", "me@example.com", "api-token", "ENG");
  EXPECT_EQ(client.site, server.host());
  // The second hit has neither title nor body, and must still give a row, with an empty snippet.
  replies = {{200, R"({"results":[{"id":"42","title":"Release notes","body":{"view":{"value":"<p>Ship &amp; tell</p>"}}},)"
                   R"({"id":"7"}]})"}};
  // The query holds a quote that would end the CQL literal and a final backslash that would escape
  // its closing quote. Both get a backslash of their own, so in the target a" becomes a%5C%22 and
  // the last backslash becomes %5C%5C, leaving the closing %22 to end the literal.
  auto rows = search_confluence_pages(client, R"(a" OR space="OTHER\)");
  ASSERT_TRUE(rows) << rows.error().text();
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.target,
            "/wiki/rest/api/content/search?cql=space%3D%22ENG%22%20AND%20type%3Dpage%20AND%20text~%22a%5C%22%20OR%20"
            "space%3D%5C%22OTHER%5C%5C%22&limit=20&expand=body.view");
  EXPECT_EQ(request.headers.at("authorization"), "Basic " + text::encode_base64("me@example.com:api-token"));
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].slug, "42");
  // The snippet loses its tags but keeps its entities as they came.
  EXPECT_EQ((*rows)[0].snippet, "Ship &amp; tell");
  EXPECT_EQ((*rows)[0].url, "https://" + server.host() + "/wiki/spaces/ENG/pages/42/Release+notes");
  EXPECT_EQ((*rows)[1].snippet, "");
}

TEST_F(WikiServer, ConfluenceReadsByIdOrTitleAndAnOAuthAccountGoesThroughTheGateway) {
  // Sends what would go to the public gateway to the local server instead, so it must be set
  // before the reads below.
  env.set("QUAVERLIN_ATLASSIAN_API_URL", server.origin());
  const auto client = new_confluence_cloud_client("access", "ENG", "cloud-1", "https://acme.atlassian.net");
  // Four replies serve three reads: the title takes a search and then a page, the unknown title
  // takes only a search, and the numeric id only a page.
  replies = {{200, R"({"results":[{"id":"99"}]})"},
             {200, R"({"id":"99","title":"Runbook / roll back?","body":{"storage":{"value":"<h1>Steps</h1><p>Do it</p>"}}})"},
             {200, R"({"results":[]})"},
             {404, "{}"}};
  auto page = read_confluence_page(client, "Runbook");
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->content, "# Steps\nDo it");
  // A title that holds "/" or "?" still names this page in its address.
  EXPECT_EQ(page->url, "https://acme.atlassian.net/wiki/spaces/ENG/pages/99/Runbook+%2F+roll+back%3F");
  auto requests = server.requests();
  EXPECT_TRUE(requests.at(0).target.starts_with("/ex/confluence/cloud-1/rest/api/content/search?cql=")) << requests[0].target;
  EXPECT_TRUE(requests.at(0).target.ends_with("&limit=1"));
  EXPECT_EQ(requests.at(1).target, "/ex/confluence/cloud-1/api/v2/pages/99?body-format=storage");
  EXPECT_EQ(requests.at(1).headers.at("authorization"), "Bearer access");

  auto missing = read_confluence_page(client, "Nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Not found: Wiki page 'Nothing' not found.");
  EXPECT_EQ(server.requests().size(), 3u) << "no page read after a title with no hit";
  // A name made of digits is taken as an id and read directly, with no search before it; the 404
  // becomes the same not-found text as a title without a hit.
  auto by_id = read_confluence_page(client, "12345");
  ASSERT_FALSE(by_id);
  EXPECT_EQ(by_id.error().display(), "Not found: Wiki page '12345' not found.");
  EXPECT_EQ(server.requests().back().target, "/ex/confluence/cloud-1/api/v2/pages/12345?body-format=storage");
}

TEST_F(WikiServer, TaigaListsAndFiltersItsPagesAndReadsOneBySlug) {
  const TaigaWikiClient client{taiga_api_root("https://" + server.host() + "/"), "auth", "17"};
  EXPECT_EQ(client.base_url, "https://" + server.host() + "/api/v1");
  EXPECT_EQ(taiga_api_root("taiga.example.com"), "https://taiga.example.com/api/v1");
  // The filter ignores case and looks at both slug and content: "Deploy" matches the first page by
  // its slug, the second and fourth by their content, and drops the third. The page without a slug
  // stays, with an empty one.
  replies = {{200, R"([{"slug":"deploy-guide","content":"x"},{"slug":"home","content":"See the Deployment notes"},)"
                   R"({"slug":"other","content":"nothing"},{"content":"deploy without a slug"}])"},
             {200, R"({"content":"Notes"})"},
             {404, "{}"}};
  auto rows = search_taiga_wiki(client, "Deploy");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 3u);
  // The title is made from the slug, with its hyphen turned into a space.
  EXPECT_EQ((*rows)[0].title, "deploy guide");
  EXPECT_EQ((*rows)[0].url, "https://" + server.host() + "/project/17/wiki/deploy-guide");
  EXPECT_EQ((*rows)[2].slug, "");
  EXPECT_EQ(server.requests().at(0).target, "/api/v1/wiki?project=17");
  EXPECT_EQ(server.requests().at(0).headers.at("authorization"), "Bearer auth");

  // The answer carries neither slug nor title, so the page's title comes from the slug that was
  // asked for.
  auto page = read_taiga_wiki_page(client, "release notes");
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->title, "release notes");
  EXPECT_EQ(page->content, "Notes");
  EXPECT_EQ(server.requests().at(1).target, "/api/v1/wiki/by_slug?slug=release%20notes&project=17");
  auto missing = read_taiga_wiki_page(client, "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Not found: Wiki page 'gone' not found.");
}

// A page of megabytes is read, and shows its start up to a character with
// the note every wiki's long page ends with. A Confluence page is measured
// as its text: here 1.5 MiB of it in spans that weigh more.
TEST_F(WikiServer, ALongPageIsReadCutWithANote) {
  const TaigaWikiClient taiga{taiga_api_root("https://" + server.host() + "/"), "auth", "17"};
  const auto confluence = new_confluence_client(server.host(), "me@example.com", "api-token", "ENG");
  // One byte short of the limit, so that the two-byte character placed after it straddles the
  // limit. The cut must fall before that character, which is why Taiga's note says 524287 and not
  // 524288.
  const std::string start(kMaxPageBytes - 1, 'a');
  // Each span shows 64 bytes of text inside 109 bytes of answer. 24576 of them make 1572864 bytes
  // of text, the length the note must give, in an answer of about 2.7 million bytes. The
  // backslashes stay in the raw string as JSON escapes.
  const std::string span = R"(<span style=\"color: rgb(23,43,77);\">)" + std::string(64, 'a') + "</span>";
  struct Case {
    std::string name;
    std::string answer;
    // The read is held as a function because it may run only once the loop has put its case's
    // answer in place.
    std::function<Result<WikiPage>()> read;
    std::string content;
    std::string url;
  };
  const std::vector<Case> cases{
      {"taiga",
       R"({"slug":"big","content":")" + start + "\u00e9" + std::string(3 * 1024 * 1024 - start.size() - 2, 'b') +
           R"("})",
       [&] { return read_taiga_wiki_page(taiga, "big"); },
       start + "\n\n[The page is 3145728 bytes long; only its first 524287 are shown.]",
       "https://" + server.host() + "/project/17/wiki/big"},
      {"confluence",
       R"({"id":"99","title":"Big","body":{"storage":{"value":"<p>)" + repeated(span, 24576) + R"(</p>"}}})",
       [&] { return read_confluence_page(confluence, "99"); },
       std::string(kMaxPageBytes, 'a') + "\n\n[The page is 1572864 bytes long; only its first 524288 are shown.]",
       "https://" + server.host() + "/wiki/spaces/ENG/pages/99/Big"},
  };
  for (const auto& c : cases) {
    ASSERT_GT(c.answer.size(), 2u * 1024 * 1024) << c.name;
    replies = {{200, c.answer}};
    // Each case has a single reply, so without this reset the second case would look past it and
    // get the 500.
    next = 0;
    auto page = c.read();
    if (!page) {
      ADD_FAILURE() << c.name << ": " << page.error().text();
      continue;
    }
    EXPECT_EQ(page->content.size(), c.content.size()) << c.name;
    // Compared as a bool so that a failure prints the 120 bytes around the cut rather than two
    // texts of half a megabyte.
    EXPECT_TRUE(page->content == c.content) << c.name << ": " << page->content.substr(kMaxPageBytes - 8, 120);
    EXPECT_EQ(page->url, c.url) << c.name;
  }
}

// A search looks through answers of megabytes: Taiga's whole wiki list with
// every page's text, and (below) Confluence's rendered bodies of twenty hits.
TEST_F(WikiServer, TaigaSearchesAWikiListOfMegabytes) {
  const TaigaWikiClient taiga{taiga_api_root("https://" + server.host() + "/"), "auth", "17"};
  std::string list = "[";
  // Thirty pages of 100 KiB make about 3 MB, and only page 17 holds the word, so the search has to
  // get well into the list to find it.
  for (int i = 0; i < 30; ++i) {
    const std::string text = i == 17 ? "the needle is here " : "";
    list += (i ? "," : "") + fmt::format(R"({{"slug":"page-{}","content":"{}{}"}})", i, text, std::string(100 * 1024, 'x'));
  }
  replies = {{200, list + "]"}};
  auto rows = search_taiga_wiki(taiga, "Needle");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].slug, "page-17");
  // The snippet is 200 characters long: 19 of the phrase and 181 of the filler after it.
  EXPECT_EQ((*rows)[0].snippet, "the needle is here " + std::string(181, 'x'));
}

TEST_F(WikiServer, ConfluenceSearchesTwentyLongBodies) {
  const auto confluence = new_confluence_client(server.host(), "me@example.com", "api-token", "ENG");
  std::string results = R"({"results":[)";
  // Twenty hits are as many as the search asks for with its limit, and their bodies add up to 3
  // MB. Checking the last one shows that the answer was read to its end, and its snippet is again
  // cut at 200 characters.
  for (int i = 0; i < 20; ++i) {
    results += (i ? "," : "") + fmt::format(R"({{"id":"{}","title":"Runbook {}","body":{{"view":{{"value":"<p>{}</p>"}}}}}})",
                                            i, i, std::string(150 * 1000, 'y'));
  }
  replies = {{200, results + "]}"}};
  auto hits = search_confluence_pages(confluence, "runbook");
  ASSERT_TRUE(hits) << hits.error().text();
  ASSERT_EQ(hits->size(), 20u);
  EXPECT_EQ((*hits)[19].slug, "19");
  EXPECT_EQ((*hits)[19].snippet, std::string(200, 'y'));
}

}  // namespace
}  // namespace quaverlin::wiki
