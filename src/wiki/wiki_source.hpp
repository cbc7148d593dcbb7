#pragma once
// Which wiki backs a project for the wiki tool: the git wiki of its origin's
// repository, found from the project's folder and its connected account.

#include <optional>
#include <string>

#include "config_records/forge_type.hpp"
#include "db/handle.hpp"
#include "db/projects.hpp"
#include "error/app_error.hpp"
#include "forge/origin_account.hpp"
#include "wiki/wiki_records.hpp"

namespace quaverlin::wiki {

// A project's origin as pull requests reach it: the URL as configured,
// through any rewrite; the host its accounts are saved for; those accounts;
// and its forge (the configuration's git.forge_type, else the host's name,
// else the accounts of the host).
struct ProjectForgeOrigin {
  std::string url;
  std::string host;
  forge::OriginAccounts accounts;
  config_records::ForgeType type = config_records::ForgeType::github;
};

// Nothing when the project's repository has no origin, or its URL no host,
// or no forge is known for it (or the URL is no address of that forge).
// Fails with "Failed to open repo: ..." or an account that cannot be read.
// The interactive wiki read and the background refresh of its mirror both
// find the wiki so.
Result<std::optional<ProjectForgeOrigin>> resolve_project_forge_origin(const db::Pool& pool,
                                                                       const db::Project& project);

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
