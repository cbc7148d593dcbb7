#pragma once
// The local bare mirror of a git wiki, in the cache folder: cloned on first
// use (for GitHub after checking that the repository has its wiki switched
// on), fetched before every later use. Blocking.

#include <filesystem>
#include <string>

#include "error/app_error.hpp"
#include "wiki/wiki_records.hpp"

namespace quaverlin::wiki {

// "https://<host>/<owner>/<repo>.wiki.git" (GitHub), "https://<host>/<owner>/<repo>.git/wiki" (Bitbucket).
[[nodiscard]] std::string wiki_clone_url(const GitWikiSource& source);
// "https://<host>/<owner>/<repo>/wiki/<page>", the page as given.
[[nodiscard]] std::string wiki_page_url(const GitWikiSource& source, std::string_view page);

// The mirror's folder, brought up to date. A mirror that cannot be fetched
// fails ("Failed to fetch wiki repo: ..."): it is not read stale. A clone
// that fails leaves no folder behind ("Failed to clone wiki repo: ..."); for
// GitHub the repository is looked up first ("Wiki is not enabled for this
// repository.", "GitHub API returned ...").
Result<std::filesystem::path> ensure_wiki_clone(const GitWikiSource& source);


// Tests serve wikis from a git server on loopback ("http://127.0.0.1:<port>",
// nothing else is accepted): clone URLs keep their paths on that origin.
// Empty clears it.
bool set_wiki_git_origin_for_testing(std::string_view origin);

}  // namespace quaverlin::wiki
