#pragma once
// Which wiki backs a project for the wiki tool: the git wiki of its origin's
// repository, found from the project's folder and its connected account.

#include <string>

#include "db/pool.hpp"
#include "error/app_error.hpp"
#include "wiki/wiki_records.hpp"

namespace quaverlin::wiki {

// `source` "git" (or empty) resolves the project's origin: a GitHub or
// Bitbucket repository gives its git wiki, a GitLab project its project
// wiki. The account's token goes along only when the account belongs to the
// origin's host. Fails with the project's
// "Project not found: ...", "Unknown wiki source: '<s>'. Use 'git',
// 'confluence', or 'taiga'.", "Failed to open repo: ...", "No hosting
// provider detected for this project.", "No account saved for <host>. Add one
// in Settings > Accounts.", and for the wikis this build does not read
// (Confluence, Taiga) with a text that says so.
Result<WikiSource> resolve_wiki_source(const db::Pool& pool, const std::string& project_id,
                                          const std::string& source);

}  // namespace quaverlin::wiki
