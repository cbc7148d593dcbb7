/*
 * Searches a Confluence space and reads its pages as text over the REST API. A ConfluenceClient
 * carries the address, credentials and space that the requests use, and its `bearer` flag decides
 * how confluence_get signs them. A search becomes a CQL query whose results turn into rows with
 * snippets. A read ends in get_confluence_page, directly for a numeric query and after a title
 * search otherwise. Transport errors, HTTP statuses and unreadable JSON are reported separately,
 * while absent members of an answer mostly yield empty results.
 */
#include "wiki/confluence.hpp"

#include <fmt/format.h>

#include "forge/api_base.hpp"
#include "forge/oauth_refresh.hpp"
#include "json/parse.hpp"
#include "text/base64.hpp"
#include "wiki/confluence_text.hpp"
#include "wiki/wiki_http.hpp"

namespace quaverlin::wiki {
namespace {

Result<http_fetch::FetchResponse> confluence_get(const ConfluenceClient& client, const std::string& url) {
  auto options = wiki_request_options();
  // An OAuth token is sent as it is; an account token is joined to its email and encoded for basic
  // authentication.
  if (client.bearer) {
    options.headers.emplace_back("Authorization", "Bearer " + client.token);
  } else {
    options.headers.emplace_back("Authorization", "Basic " + text::encode_base64(client.email + ":" + client.token));
  }
  options.headers.emplace_back("Accept", "application/json");
  return wiki_get(url, options);
}

// Only `cql` is encoded here. `rest` is appended unchanged, so it must start with "&" and already
// be fit for a URL.
std::string search_url(const ConfluenceClient& client, std::string_view cql, std::string_view rest) {
  return fmt::format("{}/rest/api/content/search?cql={}{}", client.base, forge::percent_encode(cql), rest);
}

bool all_digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

ConfluenceClient new_confluence_client(std::string_view site, std::string_view email, std::string_view api_token,
                                       std::string_view space_key) {
  const std::string host(forge::normalize_atlassian_site(site));
  return ConfluenceClient{"https://" + host + "/wiki", host, std::string(email), std::string(api_token),
                          std::string(space_key), false};
}

ConfluenceClient new_confluence_cloud_client(std::string_view access_token, std::string_view space_key,
                                             std::string_view cloud_id, std::string_view site) {
  // Requests go to the gateway and name the site by its cloud id, but page links still need the
  // site's own host, so both are kept. The email stays empty because bearer requests do not read
  // it.
  return ConfluenceClient{forge::atlassian_api_origin() + "/ex/confluence/" + forge::path_segment(cloud_id),
                          std::string(forge::normalize_atlassian_site(site)), "", std::string(access_token),
                          std::string(space_key), true};
}

// The title as Confluence writes it in a page's address: spaces as "+",
// everything else encoded, so that a title holding "/", "?" or "#" still
// names this page.
std::string confluence_page_url(const ConfluenceClient& client, std::string_view page_id, std::string_view title) {
  std::string words;
  std::size_t start = 0;
  // Each round encodes one word, and the last one, where no space is found, encodes the rest
  // before leaving. "Release notes" becomes "Release+notes"; two spaces in a row give "++",
  // because the word between them is empty.
  for (std::size_t space = title.find(' '); ; space = title.find(' ', start)) {
    words += forge::percent_encode(title.substr(start, space == std::string_view::npos ? space : space - start));
    if (space == std::string_view::npos) break;
    words += '+';
    start = space + 1;
  }
  return fmt::format("https://{}/wiki/spaces/{}/pages/{}/{}", client.site, forge::path_segment(client.space_key),
                     forge::path_segment(page_id), words);
}

// The backslash is escaped first: otherwise a query ending in one would
// escape the literal's closing quote and the rest of the query could widen
// the search beyond the space.
std::string cql_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // A query of say "hi" with its quotes becomes say \"hi\", so the quotes stay inside the
    // literal. The surrounding quotes are not added here; the caller's query template holds them.
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

Result<std::vector<WikiSearchResult>> search_confluence_pages(const ConfluenceClient& client, const std::string& query) {
  // Both values sit inside quoted CQL literals, so each has to pass through cql_string. The
  // operator "~" matches text loosely, unlike the "=" used to look up a title.
  const auto cql = fmt::format(R"(space="{}" AND type=page AND text~"{}")", cql_string(client.space_key),
                               cql_string(query));
  // Twenty rendered bodies may weigh megabytes, of which a row keeps 200
  // characters: the answer is read up to kMaxWikiAnswerBytes.
  auto response = confluence_get(client, search_url(client, cql, "&limit=20&expand=body.view"));
  if (!response) return fail(AppError::forge(fmt::format("Confluence search request failed: {}", response.error().text())));
  if (!response->ok()) return fail(AppError::forge(fmt::format("Confluence search returned {}", response->status_text())));
  auto body = json::parse(response->body);
  if (!body) {
    return fail(AppError::forge(fmt::format("Failed to parse Confluence search response: {}", body.error().to_string())));
  }
  std::vector<WikiSearchResult> rows;
  const auto* results = body->is_object() ? body->find("results") : nullptr;
  // An answer without a result array counts as no matches, not as a failure.
  if (results == nullptr || !results->is_array()) return rows;
  for (const auto& element : results->as_array()) {
    // The request already asks for 20; this keeps the promised maximum even if the answer holds
    // more.
    if (rows.size() == 20) break;
    // Stays empty when the rendered body is missing, so the page is still listed, with an empty
    // snippet.
    std::string view;
    if (const auto* b = element.is_object() ? element.find("body") : nullptr; b != nullptr && b->is_object()) {
      if (const auto* v = b->find("view"); v != nullptr) view = string_member(*v, "value");
    }
    // The slug is the page id, which get_confluence_page accepts. Tags are stripped before the
    // cut, so markup does not use up the 200 characters.
    WikiSearchResult row{string_member(element, "title"), string_member(element, "id"),
                         first_chars(strip_html_tags(view), 200), ""};
    row.url = confluence_page_url(client, row.slug, row.title);
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<WikiPage> get_confluence_page(const ConfluenceClient& client, const std::string& page_id) {
  // The id goes into the path as one segment, whatever it holds.
  auto response = confluence_get(
      client, fmt::format("{}/api/v2/pages/{}?body-format=storage", client.base, forge::path_segment(page_id)));
  if (!response) return fail(AppError::forge(fmt::format("Confluence API request failed: {}", response.error().text())));
  // Checked before the general status test, so that a missing page is reported as not found and
  // not as a forge failure.
  if (response->status == 404) return fail(AppError::not_found(fmt::format("Wiki page '{}' not found.", page_id)));
  if (!response->ok()) return fail(AppError::forge(fmt::format("Confluence API returned {}", response->status_text())));
  auto body = json::parse(response->body);
  if (!body) return fail(AppError::forge(fmt::format("Failed to parse Confluence response: {}", body.error().to_string())));
  // A page without a storage body is returned with its title and empty source text.
  std::string storage;
  if (const auto* b = body->is_object() ? body->find("body") : nullptr; b != nullptr && b->is_object()) {
    if (const auto* s = b->find("storage"); s != nullptr) storage = string_member(*s, "value");
  }
  WikiPage page{string_member(*body, "title"), cut_page_text(confluence_storage_to_text(storage)), ""};
  // The id in the answer is preferred for the link, with the requested one as the fallback.
  page.url = confluence_page_url(client, string_member(*body, "id", page_id), page.title);
  return page;
}

Result<WikiPage> read_confluence_page(const ConfluenceClient& client, const std::string& query) {
  // A title made only of digits cannot be looked up by name here, since it is taken as an id.
  if (all_digits(query)) return get_confluence_page(client, query);
  const auto cql = fmt::format(R"(space="{}" AND type=page AND title="{}")", cql_string(client.space_key),
                               cql_string(query));
  auto response = confluence_get(client, search_url(client, cql, "&limit=1"));
  if (!response) return fail(AppError::forge(fmt::format("Confluence search request failed: {}", response.error().text())));
  if (!response->ok()) return fail(AppError::forge(fmt::format("Confluence API returned {}", response->status_text())));
  auto body = json::parse(response->body);
  if (!body) return fail(AppError::forge(fmt::format("Failed to parse Confluence response: {}", body.error().to_string())));
  const auto* results = body->is_object() ? body->find("results") : nullptr;
  if (results == nullptr || !results->is_array() || results->as_array().empty()) {
    return fail(AppError::not_found(fmt::format("Wiki page '{}' not found.", query)));
  }
  // The search only supplies the id. The body comes from a second request, so both kinds of query
  // return a page built in the same way.
  return get_confluence_page(client, string_member(results->as_array().front(), "id"));
}

}  // namespace quaverlin::wiki
