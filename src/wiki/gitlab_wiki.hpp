#pragma once
// A GitLab project's wiki through GitLab's REST API: a search over its pages'
// text and the read of one page by its slug.

#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "wiki/wiki_records.hpp"

namespace quaverlin::wiki {

// "<api>/projects/<owner/repo percent-encoded as one segment>/<path>".
[[nodiscard]] std::string gitlab_wiki_api_url(const GitLabWikiClient& client, std::string_view path);
// "https://<host>/<owner>/<repo>/-/wikis/<slug>".
[[nodiscard]] std::string gitlab_wiki_page_url(const GitLabWikiClient& client, std::string_view slug);

// At most 20 rows, in GitLab's order. Fails with "GitLab search request
// failed: ...", "GitLab search returned <status>" or "Failed to parse GitLab
// search response: ...".
Result<std::vector<WikiSearchResult>> search_gitlab_wiki(const GitLabWikiClient& client, const std::string& query);

// Fails with "Wiki page '<slug>' not found." for a 404, "GitLab API request
// failed: ...", "GitLab API returned <status>" or "Failed to parse GitLab
// response: ...".
Result<WikiPage> read_gitlab_wiki_page(const GitLabWikiClient& client, const std::string& slug);

}  // namespace quaverlin::wiki
