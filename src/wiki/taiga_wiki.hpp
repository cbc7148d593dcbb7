#pragma once
// A Taiga project's wiki: its pages listed and filtered here (Taiga's list
// takes no search text), and one page read by its slug.

#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "json/value.hpp"
#include "wiki/wiki_records.hpp"

namespace quaverlin::wiki {

// The API root of an account's Taiga host: a host written with its scheme
// loses its trailing "/", a bare host gets "https://".
[[nodiscard]] std::string taiga_api_root(std::string_view hostname);
// "<web root>/project/<project>/wiki/<slug>", the web root being the API root
// without "/api/v1".
[[nodiscard]] std::string taiga_wiki_page_url(const TaigaWikiClient& client, std::string_view slug);
// The page's slug or else its content holds the lowercased query.
[[nodiscard]] bool taiga_wiki_page_matches(const json::Value& page, std::string_view lowered_query);

Result<std::vector<WikiSearchResult>> search_taiga_wiki(const TaigaWikiClient& client, const std::string& query);
Result<WikiPage> read_taiga_wiki_page(const TaigaWikiClient& client, const std::string& slug);

}  // namespace quaverlin::wiki
