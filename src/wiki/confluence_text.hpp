#pragma once
// Confluence page bodies (its XHTML "storage" format) as Markdown-like text
// for agents, and markup stripped for snippets. Single passes without an XML
// parser: a body that is not well formed still comes out as text.

#include <string>
#include <string_view>

namespace quaverlin::wiki {

// Headings, emphasis, code, lists, tables, links and code blocks as Markdown;
// the six named entities decoded; runs of blank lines shrunk to one.
[[nodiscard]] std::string confluence_storage_to_text(std::string_view storage);

// Every tag ("<" up to ">") removed; nothing else changes.
[[nodiscard]] std::string strip_html_tags(std::string_view markup);

}  // namespace quaverlin::wiki
