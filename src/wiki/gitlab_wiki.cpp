/*
 * Searches and reads a GitLab project's wiki over HTTP, keeping no local copy and no state between
 * calls. A search or read builds its API address, sends it through one shared GET that adds the
 * credentials, then checks transport, status and JSON in that order before mapping the answer to
 * records. Matching is left to GitLab, and the web addresses in the results are built here from
 * the client's host, owner and repo.
 */
#include "wiki/gitlab_wiki.hpp"

#include <fmt/format.h>

#include "forge/api_base.hpp"
#include "http_fetch/http_fetch.hpp"
#include "json/parse.hpp"
#include "wiki/git_wiki_tree.hpp"
#include "wiki/wiki_http.hpp"

namespace quaverlin::wiki {
namespace {

// With no token the request goes out without credentials. An OAuth token travels as a Bearer
// header, any other kind as PRIVATE-TOKEN.
Result<http_fetch::FetchResponse> gitlab_wiki_get(const GitLabWikiClient& client, const std::string& url) {
  auto options = wiki_request_options();
  if (client.token) {
    if (client.is_oauth) {
      options.headers.emplace_back("Authorization", "Bearer " + *client.token);
    } else {
      options.headers.emplace_back("PRIVATE-TOKEN", *client.token);
    }
  }
  options.headers.emplace_back("Accept", "application/json");
  return wiki_get(url, options);
}

}  // namespace

// `path` is appended as it stands, query string included, so callers encode whatever they put into
// it. Owner "group/sub" with repo "app" gives the segment "group%2Fsub%2Fapp".
std::string gitlab_wiki_api_url(const GitLabWikiClient& client, std::string_view path) {
  // The project's path is one segment: nothing of a name taken from a remote
  // URL can reach another part of the address.
  return fmt::format("{}/projects/{}/{}", forge::gitlab_api_base(client.host),
                     forge::percent_encode(client.owner + "/" + client.repo), path);
}

std::string gitlab_wiki_page_url(const GitLabWikiClient& client, std::string_view slug) {
  return fmt::format("https://{}/{}/{}/-/wikis/{}", client.host, client.owner, client.repo, slug);
}

WikiSearchResult map_gitlab_wiki_search_hit(const json::Value& hit, const GitLabWikiClient& client) {
  std::string slug = string_member(hit, "filename", "");
  // Only one suffix goes, and folders stay: "docs/Set-up.md" becomes "docs/Set-up".
  if (slug.ends_with(".md")) slug.resize(slug.size() - 3);
  std::string url = gitlab_wiki_page_url(client, slug);
  return {slug_title(slug), slug, first_chars(string_member(hit, "data", ""), 200), std::move(url)};
}

Result<std::vector<WikiSearchResult>> search_gitlab_wiki(const GitLabWikiClient& client, const std::string& query) {
  const auto url = gitlab_wiki_api_url(client, "search?scope=wiki_blobs&search=" + forge::percent_encode(query));
  auto response = gitlab_wiki_get(client, url);
  if (!response) return fail(AppError::forge(fmt::format("GitLab search request failed: {}", response.error().text())));
  if (!response->ok()) return fail(AppError::forge(fmt::format("GitLab search returned {}", response->status_text())));
  auto body = json::parse(response->body);
  // Valid JSON that is not an array fails here too; `body.error()` is read only when parsing
  // itself failed.
  if (!body || !body->is_array()) {
    return fail(AppError::forge(fmt::format("Failed to parse GitLab search response: {}",
                                            body ? std::string("expected an array") : body.error().to_string())));
  }
  std::vector<WikiSearchResult> rows;
  for (const auto& element : body->as_array()) {
    // Tested before the push, so a longer answer is cut at the limit the git wiki search also
    // uses.
    if (rows.size() == kMaxSearchRows) break;
    rows.push_back(map_gitlab_wiki_search_hit(element, client));
  }
  return rows;
}

Result<WikiPage> read_gitlab_wiki_page(const GitLabWikiClient& client, const std::string& slug) {
  auto response = gitlab_wiki_get(client, gitlab_wiki_api_url(client, "wikis/" + forge::path_segment(slug)));
  if (!response) return fail(AppError::forge(fmt::format("GitLab API request failed: {}", response.error().text())));
  // Must come before the general status check, which would report a missing page as a plain API
  // error.
  if (response->status == 404) return fail(AppError::not_found(fmt::format("Wiki page '{}' not found.", slug)));
  if (!response->ok()) return fail(AppError::forge(fmt::format("GitLab API returned {}", response->status_text())));
  auto body = json::parse(response->body);
  if (!body) return fail(AppError::forge(fmt::format("Failed to parse GitLab response: {}", body.error().to_string())));
  WikiPage page{string_member(*body, "title", slug), cut_page_text(string_member(*body, "content", "")), ""};
  // The address follows the slug GitLab answers with, and falls back to the requested one when the
  // answer has none.
  page.url = gitlab_wiki_page_url(client, string_member(*body, "slug", slug));
  return page;
}

}  // namespace quaverlin::wiki
