#pragma once
// Which wiki backs a project for the wiki tool: the git wiki of its origin's
// repository, found from the project's folder and its connected account.

#include <string>

#include "db/handle.hpp"
#include "error/app_error.hpp"
#include "wiki/wiki_records.hpp"

namespace quaverlin::wiki {

// `source` "git" (or empty) resolves the project's origin as pull requests
// do (the configured URL through any rewrite, the same forge, the same
// account with its token renewed when due): a GitHub or Bitbucket Cloud
// repository gives its git wiki, a GitLab project its project wiki.
// "confluence" and "taiga" take the project's issue-tracker account and
// configuration, renewing the account's token when it is due.
// Fails with the project's
// "Project not found: ...", "Unknown wiki source: '<s>'. Use 'git',
// 'confluence', or 'taiga'.", "Failed to open repo: ...", "No hosting
// provider detected for this project.", a self-hosted Bitbucket's refusal,
// "No account saved for <host>. Add one
// in Settings > Accounts.", the configuration's and the account's refusals
// ("Confluence requires a Jira issue tracker configuration." and the like)
// and the renewals' own failures.
Result<WikiSource> resolve_wiki_source(const db::DbHandle& db, const std::string& project_id,
                                          const std::string& source);

}  // namespace quaverlin::wiki
