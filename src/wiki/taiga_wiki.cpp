/*
 * Searches and reads a Taiga project's wiki over HTTP with the client's token. Both operations go
 * through one authenticated GET and check transport, status and JSON before using the body. Unlike
 * the GitLab search, the query is never sent: the project's page list is fetched and filtered
 * here. Web addresses are derived from the API's base address.
 */
#include "wiki/taiga_wiki.hpp"

#include <fmt/format.h>

#include "forge/api_base.hpp"
#include "forge/taiga_host.hpp"
#include "json/parse.hpp"
#include "text/utf8.hpp"
#include "wiki/git_wiki_tree.hpp"
#include "wiki/wiki_http.hpp"

namespace quaverlin::wiki {
namespace {

Result<http_fetch::FetchResponse> taiga_get(const TaigaWikiClient& client, const std::string& url) {
  auto options = wiki_request_options();
  // Assigning the list replaces any headers the shared options came with, so these two are the
  // only ones set here.
  options.headers = {{"Authorization", "Bearer " + client.auth_token}, {"Content-Type", "application/json"}};
  return wiki_get(url, options);
}

}  // namespace

// The `forge::` qualifier is needed: without it the function would call itself.
std::string taiga_api_root(std::string_view hostname) { return forge::taiga_api_root(hostname); }

std::string taiga_wiki_page_url(const TaigaWikiClient& client, std::string_view slug) {
  std::string root = client.base_url;
  for (auto at = root.find("/api/v1"); at != std::string::npos; at = root.find("/api/v1")) root.erase(at, 7);
  return fmt::format("{}/project/{}/wiki/{}", root, client.project_id, slug);
}

// The query must already be lowercased, since only the page's side is folded here. An empty query
// matches every page.
bool taiga_wiki_page_matches(const json::Value& page, std::string_view lowered_query) {
  return text::lowercase_unicode(string_member(page, "slug")).find(lowered_query) != std::string::npos ||
         text::lowercase_unicode(string_member(page, "content")).find(lowered_query) != std::string::npos;
}

Result<std::vector<WikiSearchResult>> search_taiga_wiki(const TaigaWikiClient& client, const std::string& query) {
  auto response =
      taiga_get(client, fmt::format("{}/wiki?project={}", client.base_url, forge::percent_encode(client.project_id)));
  if (!response) return fail(AppError::forge(fmt::format("Taiga API request failed: {}", response.error().text())));
  if (!response->ok()) return fail(AppError::forge(fmt::format("Taiga API returned {}", response->status_text())));
  auto body = json::parse(response->body);
  if (!body || !body->is_array()) {
    return fail(AppError::forge(fmt::format("Failed to parse Taiga response: {}",
                                            body ? std::string("expected an array") : body.error().to_string())));
  }
  // Folded once for the whole list, with the same function the match applies to slug and content.
  const std::string lowered = text::lowercase_unicode(query);
  std::vector<WikiSearchResult> rows;
  for (const auto& page : body->as_array()) {
    // Counts matches, not pages looked at: pages that don't match use up none of the limit.
    if (rows.size() == kMaxSearchRows) break;
    if (!taiga_wiki_page_matches(page, lowered)) continue;
    const std::string slug = string_member(page, "slug");
    rows.push_back({slug_title(slug), slug, first_chars(string_member(page, "content"), 200),
                    taiga_wiki_page_url(client, slug)});
  }
  return rows;
}

Result<WikiPage> read_taiga_wiki_page(const TaigaWikiClient& client, const std::string& slug) {
  auto response = taiga_get(client, fmt::format("{}/wiki/by_slug?slug={}&project={}", client.base_url,
                                                forge::percent_encode(slug), forge::percent_encode(client.project_id)));
  if (!response) return fail(AppError::forge(fmt::format("Taiga API request failed: {}", response.error().text())));
  // Checked ahead of the other statuses so that a missing page is reported as not found, with the
  // slug as it was asked for.
  if (response->status == 404) return fail(AppError::not_found(fmt::format("Wiki page '{}' not found.", slug)));
  if (!response->ok()) return fail(AppError::forge(fmt::format("Taiga API returned {}", response->status_text())));
  auto body = json::parse(response->body);
  if (!body) return fail(AppError::forge(fmt::format("Failed to parse Taiga response: {}", body.error().to_string())));
  // The slug in the answer wins over the requested one, and both the title and the address are
  // made from it, so they agree.
  const std::string page_slug = string_member(*body, "slug", slug);
  return WikiPage{slug_title(page_slug), cut_page_text(string_member(*body, "content")),
                  taiga_wiki_page_url(client, page_slug)};
}

}  // namespace quaverlin::wiki
