#pragma once
// A GitLab project's wiki through GitLab's REST API: a search over its pages'
// text and the read of one page by its slug.

#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "json/value.hpp"
#include "wiki/wiki_records.hpp"

namespace quaverlin::wiki {

// "<api>/projects/<owner/repo percent-encoded as one segment>/<path>".
[[nodiscard]] std::string gitlab_wiki_api_url(const GitLabWikiClient& client, std::string_view path);
// "https://<host>/<owner>/<repo>/-/wikis/<slug>".
[[nodiscard]] std::string gitlab_wiki_page_url(const GitLabWikiClient& client, std::string_view slug);

// One element of GitLab's wiki search answer: slug the "filename" without a
// trailing ".md", title the slug with "-" as spaces, snippet the first 200
// characters of "data" (a missing or non-text member reads as empty), and
// the page's address on the wiki's host, namespace and project.
[[nodiscard]] WikiSearchResult map_gitlab_wiki_search_hit(const json::Value& hit, const GitLabWikiClient& client);

// At most 20 rows, in GitLab's order. Fails with "GitLab search request
// failed: ...", "GitLab search returned <status>" or "Failed to parse GitLab
// search response: ...".
Result<std::vector<WikiSearchResult>> search_gitlab_wiki(const GitLabWikiClient& client, const std::string& query);

// Fails with "Wiki page '<slug>' not found." for a 404, "GitLab API request
// failed: ...", "GitLab API returned <status>" or "Failed to parse GitLab
// response: ...".
Result<WikiPage> read_gitlab_wiki_page(const GitLabWikiClient& client, const std::string& slug);

}  // namespace quaverlin::wiki
