#include "mcp/wiki_tool.hpp"

#include <fmt/format.h>

#include "mcp/tool_params.hpp"
#include "wiki/git_wiki_mirror.hpp"
#include "wiki/git_wiki_tree.hpp"
#include "wiki/wiki_source.hpp"

namespace quaverlin::mcp {

JsonRpcResponse wiki_tool(const ToolCall& call) {
  auto params = read_tool_params<WikiParams>(call, "Missing parameters");
  if (!params) return params.error();
  auto project = call.find_project(params->directory);
  if (!project) return call.error(kInternalError, "No project found for directory: " + params->directory);
  Result<wiki::GitWikiSource> source = fail(AppError::internal("unresolved"));
  {
    // The database is held for the lookups only, never across the wiki's
    // network transfers.
    auto db = call.state.db().try_get();
    if (!db) return call.error(kInternalError, "Database not initialized");
    source = wiki::resolve_wiki_source(*db->pool, *project, params->source.value_or("git"));
  }
  if (!source) return call.failure(source.error().display());
  if (params->action != "read" && params->action != "search") {
    return call.error(kInvalidParams, fmt::format("Invalid action: '{}'. Use 'read' or 'search'.", params->action));
  }
  auto mirror = wiki::ensure_wiki_clone(*source);
  if (!mirror) return call.failure(mirror.error().display());
  // What a wiki holds is reference text for the agent, written by whoever
  // edits the wiki: it goes out as the tool's text and nothing here acts on it.
  if (params->action == "search") {
    auto rows = wiki::search_git_wiki(*mirror, params->query,
                                      [&](std::string_view slug) { return wiki::wiki_page_url(*source, slug); });
    if (!rows) return call.failure(rows.error().display());
    if (rows->empty()) return call.text("No wiki pages found.");
    std::string text = fmt::format("Found {} wiki page(s):\n\n", rows->size());
    for (const auto& row : *rows) {
      text += fmt::format("## {}\n- Slug: {}\n- URL: {}\n- Snippet: {}\n\n", row.title, row.slug, row.url, row.snippet);
    }
    return call.text(std::move(text));
  }
  const std::string url = wiki::wiki_page_url(*source, params->query);
  auto page = wiki::read_git_wiki_page(*mirror, params->query);
  if (!page) return call.failure(page.error().display());
  return call.text(fmt::format("# {}\n\nURL: {}\n\n---\n\n{}", page->title, url, page->content));
}

}  // namespace quaverlin::mcp
