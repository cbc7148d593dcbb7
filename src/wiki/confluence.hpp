#pragma once
// A Confluence space's pages through Confluence's REST API: a CQL search of
// the space and the read of a page by id or title.

#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "wiki/wiki_records.hpp"

namespace quaverlin::wiki {

// A site account (basic authentication with the account's user and token).
[[nodiscard]] ConfluenceClient new_confluence_client(std::string_view site, std::string_view email,
                                                     std::string_view api_token, std::string_view space_key);
// An OAuth account, through the Atlassian API's gateway.
[[nodiscard]] ConfluenceClient new_confluence_cloud_client(std::string_view access_token, std::string_view space_key,
                                                           std::string_view cloud_id, std::string_view site);

// "https://<site>/wiki/spaces/<space>/pages/<id>/<title with + for spaces>".
[[nodiscard]] std::string confluence_page_url(const ConfluenceClient& client, std::string_view page_id,
                                              std::string_view title);
// `text` inside a CQL string literal: backslashes, then double quotes, escaped.
[[nodiscard]] std::string cql_string(std::string_view text);

// At most 20 pages of the space whose text matches, with 200-character snippets.
Result<std::vector<WikiSearchResult>> search_confluence_pages(const ConfluenceClient& client, const std::string& query);
// A query of digits only is a page id; anything else a title in the space.
Result<WikiPage> read_confluence_page(const ConfluenceClient& client, const std::string& query);
Result<WikiPage> get_confluence_page(const ConfluenceClient& client, const std::string& page_id);

}  // namespace quaverlin::wiki
