#include "mcp/wiki_tool.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "environment/remote_deadline.hpp"
#include "forge/overloaded.hpp"
#include "mcp/output_cap.hpp"
#include "mcp/tool_params.hpp"
#include "text/unicode_chars.hpp"
#include "text/utf8.hpp"
#include "wiki/confluence.hpp"
#include "wiki/git_wiki_mirror.hpp"
#include "wiki/git_wiki_tree.hpp"
#include "wiki/gitlab_wiki.hpp"
#include "wiki/taiga_wiki.hpp"
#include "wiki/wiki_source.hpp"

namespace quaverlin::mcp {
namespace {

// The wiki's mirror, cloned on the first read and brought up to date on
// each. A wiki may be large, so no total limit: a silent forge or the
// program's stop ends the clone or fetch with an error that says so.
Result<std::filesystem::path> wiki_mirror(const ToolCall& call, const wiki::GitWikiSource& git) {
  const environment::RemoteDeadline limits(environment::kNoRemoteTotalLimit, call.state.runtime().stop_token());
  return wiki::ensure_wiki_clone(git);
}

Result<std::vector<wiki::WikiSearchResult>> search(const ToolCall& call, const wiki::WikiSource& source,
                                                   const std::string& query) {
  return std::visit(
      forge::Overloaded{[&](const wiki::GitWikiSource& git) -> Result<std::vector<wiki::WikiSearchResult>> {
                   auto mirror = wiki_mirror(call, git);
                   if (!mirror) return fail(mirror.error());
                   return wiki::search_git_wiki(*mirror, query,
                                                [&](std::string_view slug) { return wiki::wiki_page_url(git, slug); });
                 },
                 [&](const wiki::GitLabWikiClient& gitlab) { return wiki::search_gitlab_wiki(gitlab, query); },
                 [&](const wiki::ConfluenceClient& confluence) { return wiki::search_confluence_pages(confluence, query); },
                 [&](const wiki::TaigaWikiClient& taiga) { return wiki::search_taiga_wiki(taiga, query); }},
      source);
}

Result<wiki::WikiPage> read(const ToolCall& call, const wiki::WikiSource& source, const std::string& slug) {
  return std::visit(forge::Overloaded{[&](const wiki::GitWikiSource& git) -> Result<wiki::WikiPage> {
                                 auto mirror = wiki_mirror(call, git);
                                 if (!mirror) return fail(mirror.error());
                                 auto page = wiki::read_git_wiki_page(*mirror, slug);
                                 if (!page) return fail(page.error());
                                 // Linked as the search links the page, by the file found.
                                 return wiki::WikiPage{page->title, page->content,
                                                       wiki::wiki_page_url(git, page->slug)};
                               },
                               [&](const wiki::GitLabWikiClient& gitlab) {
                                 return wiki::read_gitlab_wiki_page(gitlab, slug);
                               },
                               [&](const wiki::ConfluenceClient& confluence) {
                                 return wiki::read_confluence_page(confluence, slug);
                               },
                               [&](const wiki::TaigaWikiClient& taiga) { return wiki::read_taiga_wiki_page(taiga, slug); }},
                    source);
}

}  // namespace

JsonRpcResponse wiki_tool(const ToolCall& call) {
  auto params = read_tool_params<WikiParams>(call, "Missing parameters");
  if (!params) return params.error();
  auto project = call.find_project(params->directory);
  if (!project) return unmanaged_directory_error(call, params->directory);
  Result<wiki::WikiSource> source = fail(AppError::internal("unresolved"));
  {
    // A copy of the handle: the database slot is not held across the token
    // renewals and the wiki's network requests.
    std::optional<db::DbHandle> db;
    if (auto slot = call.state.db().try_get()) db = *slot;
    if (!db) return call.error(kInternalError, "Database not initialized");
    source = wiki::resolve_wiki_source(*db, *project, params->source.value_or("git"));
  }
  if (!source) return call.failure(source.error().display());
  if (params->action != "read" && params->action != "search") {
    return call.error(kInvalidParams, fmt::format("Invalid action: '{}'. Use 'read' or 'search'.", params->action));
  }
  // A read names one page: a blank query would ask a provider for its page
  // list and take that for an empty page. A search for nothing lists pages.
  if (params->action == "read" && text::trim_white_space(params->query).empty()) {
    return call.error(kInvalidParams, "Invalid parameters: query must name a page for 'read'");
  }
  // What a wiki holds is reference text for the agent, written by whoever
  // edits the wiki: it goes out as the tool's text and nothing here acts on it.
  if (params->action == "search") {
    auto rows = search(call, *source, params->query);
    if (!rows) return call.failure(rows.error().display());
    if (rows->empty()) return call.text("No wiki pages found.");
    std::string text = fmt::format("Found {} wiki page(s):\n\n", rows->size());
    for (const auto& row : *rows) {
      text += fmt::format("## {}\n- Slug: {}\n- URL: {}\n- Snippet: {}\n\n", row.title, row.slug, row.url, row.snippet);
    }
    return call.text(std::move(text));
  }
  auto page = read(call, *source, params->query);
  if (!page) return call.failure(page.error().display());
  auto text = fmt::format("# {}\n\nURL: {}\n\n---\n\n{}", page->title, page->url, page->content);
  // A provider shows up to 512 KiB of a page: a reply carries no more than
  // any other tool's, and says where the whole page is.
  if (text.size() > kToolOutputCap) {
    const auto note =
        fmt::format("\n\n[output truncated at {} bytes \u2014 the whole page is at {}]", kToolOutputCap, page->url);
    text.resize(text::utf8_prefix(text, kToolOutputCap - std::min(kToolOutputCap, note.size())).size());
    text += note;
  }
  return call.text(std::move(text));
}

}  // namespace quaverlin::mcp
