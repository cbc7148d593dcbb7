#pragma once
// Searching and reading a git wiki's pages in its local bare mirror, from the
// tip of "master" (else "main"), without a working tree. Blocking.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "wiki/wiki_records.hpp"

namespace quaverlin::wiki {

// A search stops at this many rows.
inline constexpr std::size_t kMaxSearchRows = 20;
// A page's text larger than this is shown up to it, the rest left out and
// said so (cut_page_text, for every wiki); a search looks into a git wiki
// page's text only below it.
inline constexpr std::size_t kMaxPageBytes = 512 * 1024;
// A page larger than this is not read at all.
inline constexpr std::size_t kMaxReadablePageBytes = 4 * kMaxPageBytes;

// Every Markdown file (name ending ".md") whose name or text contains the
// query, any case, in the tree's pre-order, at most kMaxSearchRows; files in
// folders are found by their own name. `page_url` makes a row's address from
// its slug. Fails with "Failed to open wiki repo: ...", "No HEAD ref in wiki
// repo: ...", "Failed to peel to commit: ..." or "Failed to get tree: ...";
// a walk that breaks off answers what it found.
Result<std::vector<WikiSearchResult>> search_git_wiki(const std::filesystem::path& mirror, const std::string& query,
                                                      const std::function<std::string(std::string_view)>& page_url);

struct WikiPageText {
  std::string title;
  std::string content;
  // The page's name as a search row gives it (the file's own name without
  // its folder and ".md"), which its address is made from.
  std::string slug;
};

// The page "<slug>.md" (the slug may name folders), else the file named
// exactly the slug, else the one page "<slug>.md" in any folder, spaces in
// the slug read as "-" (a search names a page in a folder by its own name; a
// title names its page). Not found: "Wiki page '<slug>' not found."; pages of
// that name in several folders: "Wiki page '<slug>' is ambiguous: <paths>.
// ..."; above kMaxReadablePageBytes: "Wiki page '<slug>' is too large to
// read: ...". The title is the slug with "-" as spaces; bytes that are not UTF-8
// become U+FFFD. The page's own slug is the one its search row has, however
// it was asked for.
Result<WikiPageText> read_git_wiki_page(const std::filesystem::path& mirror, const std::string& slug);

// The window of text around the query's first match, as the search shows it:
// 60 characters either side, trimmed, "..." where text was cut; the first
// 120 characters when only the name matched.
[[nodiscard]] std::string wiki_snippet(std::string_view text, std::string_view lowered_text,
                                       std::string_view lowered_query);

}  // namespace quaverlin::wiki
