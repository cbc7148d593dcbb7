/*
 * Turns a wiki source name into a client value holding the address, the project's identity and a
 * token. "confluence" and "taiga" branch off early to builders that demand a matching issue
 * tracker in the project's configuration before they look for its account. The git path works from
 * the repository's origin: it finds the forge and the host's accounts, chooses one account, parses
 * the URL again under that account's path and renews the token after that. A failure in the
 * earlier steps therefore costs no renewal.
 */
#include "wiki/wiki_source.hpp"

#include <fmt/format.h>

#include "db/forge_tokens.hpp"
#include "db/projects.hpp"
#include "environment/repository.hpp"
#include "forge/account_site.hpp"
#include "forge/api_base.hpp"
#include "forge/oauth_refresh.hpp"
#include "forge/origin_account.hpp"
#include "forge/remote_url.hpp"
#include "projects/config_branch.hpp"
#include "projects/origin_forge.hpp"
#include "tracker_connection/project_tracker_account.hpp"
#include "trackers/issue_inputs.hpp"
#include "wiki/confluence.hpp"
#include "wiki/git_wiki_mirror.hpp"
#include "wiki/taiga_wiki.hpp"

namespace quaverlin::wiki {
using config_records::ForgeType;

namespace {

// The tracker type is read as the tracker connection reads it, in any letter case.
bool configured_tracker_is(const project_config::ProjectConfig& config, trackers::IssueTrackerKind kind) {
  if (!config.issue_tracker) return false;
  // A type name that cannot be parsed counts as no match, so it meets the same refusal as a
  // project without a tracker.
  const auto configured = trackers::parse_issue_tracker_kind(config.issue_tracker->type);
  return configured && *configured == kind;
}

Result<WikiSource> confluence_source(const db::DbHandle& db, const db::Project& project) {
  auto config = projects::load_project_config_or_default(project.path);
  if (!config) return fail(config.error());
  if (!configured_tracker_is(*config, trackers::IssueTrackerKind::jira)) {
    return fail(AppError::invalid_operation("Confluence requires a Jira issue tracker configuration."));
  }
  // A reference into `config`, which must stay alive until the client is built from it below.
  const auto& space = config->issue_tracker->confluence_space_key;
  if (!space) {
    return fail(AppError::invalid_operation(
        "No Confluence space key configured. Set confluence_space_key in project config."));
  }
  auto account = tracker_connection::project_tracker_account(db, project, trackers::IssueTrackerKind::jira);
  if (!account) return fail(account.error());
  // A stored refresh token marks an OAuth account. Such an account is reached with the access
  // token the refresh returns and the cloud id found for its hostname, not with the stored token.
  if (account->refresh_token) {
    auto access = forge::refresh_oauth_token(db, account->id, nullptr);
    if (!access) return fail(access.error());
    auto cloud = forge::resolve_atlassian_cloud_id(*access, account->hostname);
    if (!cloud) return fail(cloud.error());
    return new_confluence_cloud_client(*access, *space, *cloud, account->hostname);
  }
  // Without a refresh token the stored one is used as it is, beside the user name. A missing name
  // is passed on as empty text.
  return new_confluence_client(account->hostname, account->username.value_or(""), account->token, *space);
}

Result<WikiSource> taiga_source(const db::DbHandle& db, const db::Project& project) {
  auto config = projects::load_project_config_or_default(project.path);
  if (!config) return fail(config.error());
  if (!configured_tracker_is(*config, trackers::IssueTrackerKind::taiga)) {
    return fail(AppError::invalid_operation("Taiga wiki requires a Taiga issue tracker configuration."));
  }
  // Checked before the account is read, so an unfinished configuration is reported without a token
  // renewal.
  const auto& taiga_project = config->issue_tracker->taiga_project_id;
  if (!taiga_project) return fail(AppError::invalid_operation("Taiga project ID not configured."));
  auto account = tracker_connection::project_tracker_account(db, project, trackers::IssueTrackerKind::taiga);
  if (!account) return fail(account.error());
  // The client takes the token returned here, since the one in `account` was read before the
  // renewal.
  auto token = forge::refresh_taiga_token(db, account->id, nullptr);
  if (!token) return fail(token.error());
  return TaigaWikiClient{taiga_api_root(account->hostname), *token, *taiga_project};
}

}  // namespace

Result<std::optional<ProjectForgeOrigin>> resolve_project_forge_origin(const db::Pool& pool,
                                                                       const db::Project& project) {
  std::optional<std::string> origin;
  {
    // The repository is open only within this block. The origin is copied out as text, and the
    // account lookups below run without the handle.
    auto repo = environment::open_repository(project.path);
    if (!repo) return fail(AppError::git(fmt::format("Failed to open repo: {}", repo.error().display())));
    // As for pull requests: the forge the configured URL names, through any rewrite.
    origin = forge::forge_origin_url(environment::get_configured_origin_url(repo->get()),
                                     environment::get_origin_url(repo->get()));
  }
  // The host accounts are saved for: an ssh:// URL's port is the SSH daemon's.
  const auto host = origin ? forge::remote_account_host(*origin) : std::nullopt;
  // An empty optional is a success and stays distinct from a failure. resolve_wiki_source turns it
  // into its "No hosting provider" error.
  if (!host) return std::optional<ProjectForgeOrigin>{};
  auto accounts = forge::origin_accounts(pool, project.forge_token_id, *host, *origin);
  if (!accounts) return fail(accounts.error());
  // As for pull requests: a company forge whose host name says nothing is
  // known from the project's configuration or the accounts of its host.
  const auto type = projects::origin_forge_type(project.path, *host, accounts->recorded, accounts->of_host);
  // This parse only tests whether the URL fits the forge, and its result is dropped. Owner and
  // name are parsed later, when the chosen account has given the path prefix.
  if (!type || !forge::parse_remote_url_as(*origin, *type)) return std::optional<ProjectForgeOrigin>{};
  return std::optional<ProjectForgeOrigin>(ProjectForgeOrigin{*origin, *host, std::move(*accounts), *type});
}

Result<WikiSource> resolve_wiki_source(const db::DbHandle& db, const std::string& project_id,
                                          const std::string& source) {
  const auto& pool = *db.pool;
  auto project = db::fetch_project(pool, project_id);
  if (!project) return fail(project.error());
  // These two sources never open the repository, so they also work for a project whose folder has
  // no usable origin.
  if (source == "confluence") return confluence_source(db, *project);
  if (source == "taiga") return taiga_source(db, *project);
  if (!source.empty() && source != "git") {
    return fail(AppError::invalid_operation(
        fmt::format("Unknown wiki source: '{}'. Use 'git', 'confluence', or 'taiga'.", source)));
  }
  auto resolved = resolve_project_forge_origin(pool, *project);
  if (!resolved) return fail(resolved.error());
  if (!*resolved) return fail(AppError::forge("No hosting provider detected for this project."));
  // These names refer into `resolved`. `accounts` is moved from when the account is chosen; the
  // other three are still read after that.
  auto& [origin, host, accounts, type] = **resolved;
  // Tested before an account is chosen, so a self-hosted Bitbucket gets its own refusal even when
  // no account is saved for it. Only success or failure matters here; the address itself is not
  // used.
  if (type == ForgeType::bitbucket) {
    // A self-hosted Bitbucket has no wiki where the Cloud keeps one.
    if (auto cloud = forge::bitbucket_api_base(host); !cloud) return fail(cloud.error());
  }
  // The account pull requests use, with its token renewed when due.
  auto account = forge::choose_origin_account(std::move(accounts), type, host);
  if (!account) return fail(account.error());
  // The owner and name follow the path the account's forge is served under.
  const auto prefix = forge::site_of(account->hostname).prefix;
  // The prefix matters for a forge served under a path. With the site "corp.example/gitlab", the
  // leading "gitlab" of the URL's path belongs to the site and must not be read as the owner.
  auto info = forge::parse_remote_url_as(origin, type, prefix);
  if (!info) return fail(AppError::forge("No hosting provider detected for this project."));
  auto fresh = forge::get_fresh_forge_token(db, account->id, nullptr);
  if (!fresh) return fail(fresh.error());
  // GitLab's wiki is read through its API, so it gets a client; the other forges go on to a git
  // wiki below. From here on hostname, token and OAuth flag come from `fresh`, so that they belong
  // together.
  if (info->forge_type == ForgeType::gitlab) {
    return GitLabWikiClient{wiki_site(host, fresh->hostname), info->owner, info->repo, std::move(fresh->token),
                            fresh->is_oauth};
  }
  auto out = git_wiki_of_repository(*info, host,
                                    GitWikiAccount{fresh->hostname, std::move(fresh->token), fresh->is_oauth});
  // A forge with no git wiki to offer ends here with the same message as an unknown origin.
  if (!out) return fail(AppError::forge("No hosting provider detected for this project."));
  return WikiSource(std::move(*out));
}

}  // namespace quaverlin::wiki
