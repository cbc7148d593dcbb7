/*
 * Turns a project id into a tracker client that is ready for requests. connect_issue_tracker loads
 * the project and its configuration, works out the tracker kind and then takes one of two roads:
 * GitHub and GitLab read the repository from the origin remote and use a forge account, while
 * Jira, Linear, Trello and Taiga use the project's stored tracker account and a key from the
 * configuration. The first step that fails ends the connection with its error. AccountRenewals
 * serves only the second road; forge accounts renew through get_fresh_forge_token.
 */
#include "tracker_connection/connect_issue_tracker.hpp"

#include "db/forge_tokens.hpp"
#include "db/projects.hpp"
#include "environment/repository.hpp"
#include "forge/account_site.hpp"
#include "forge/oauth_refresh.hpp"
#include "forge/origin_account.hpp"
#include "forge/remote_url.hpp"
#include "projects/config_branch.hpp"
#include "tracker_connection/project_tracker_account.hpp"

namespace quaverlin::tracker_connection {

namespace {

using trackers::IssueTrackerKind;

// Requires a kind for which served_by_forge_account holds: both the forge type and the client are
// chosen by testing for github alone, so any other kind would be treated as GitLab.
Result<ConnectedTracker> connect_forge_tracker(const db::DbHandle& db, const db::Project& project,
                                               const project_config::IssueTrackerConfig& section, IssueTrackerKind kind) {
  auto repo = environment::open_repository(project.path);
  if (!repo) return fail(AppError::git("Failed to open repo: " + repo.error().display()));
  // As for pull requests: the forge the configured URL names, through any rewrite.
  const auto url = forge::forge_origin_url(environment::get_configured_origin_url(repo->get()),
                                           environment::get_origin_url(repo->get()));
  if (!url) return fail(AppError::forge("No origin remote found"));
  // The configuration names the forge, so a company forge whose host name
  // says nothing of it still has its repository read from origin.
  const auto type =
      kind == IssueTrackerKind::github ? config_records::ForgeType::github : config_records::ForgeType::gitlab;
  auto origin = forge::parse_remote_url_as(*url, type);
  if (!origin) return fail(AppError::forge("Cannot detect the Git provider from the remote URL"));
  // The host accounts are saved for (an ssh:// URL's port is the SSH
  // daemon's); the client speaks to the account's host as saved.
  const auto host = forge::remote_account_host(*url).value_or(origin->hostname);
  auto accounts = forge::origin_accounts(*db.pool, recorded_issue_account_id(project, kind), host, *url);
  if (!accounts) return fail(std::move(accounts.error()));
  auto account = forge::choose_origin_account(std::move(*accounts), type, host);
  if (!account) return fail(std::move(account.error()));
  // A forge served under a path (https://corp.example/gitlab) names the
  // repository after it.
  if (const auto prefix = forge::site_of(account->hostname).prefix; !prefix.empty()) {
    // This second parse cannot be merged with the first: the prefix comes from the chosen account,
    // and choosing it needed a host, for which the first parse is the fallback.
    origin = forge::parse_remote_url_as(*url, type, prefix);
    if (!origin) return fail(AppError::forge("Cannot detect the Git provider from the remote URL"));
  }
  // An OAuth account's token is renewed first, as for pull requests; renewals
  // on the issue road are stored without announcing them.
  auto fresh = forge::get_fresh_forge_token(db, account->id, nullptr);
  if (!fresh) return fail(std::move(fresh.error()));
  // From here on fresh->token is used, not the token in account, which may date from before the
  // renewal.
  if (kind == IssueTrackerKind::github) {
    return ConnectedTracker{trackers::new_github_issues_client(account->hostname, origin->owner, origin->repo, fresh->token),
                            kind};
  }
  return ConnectedTracker{trackers::new_gitlab_issues_client(account->hostname, origin->owner, origin->repo, fresh->token,
                                                             section.use_board_statuses, fresh->is_oauth),
                          kind};
}

Result<std::string> required_key(const std::optional<std::string>& key, std::string_view missing) {
  if (!key) return fail(AppError::invalid_operation(std::string(missing)));
  return *key;
}

// The cases that renew a token (Jira with OAuth, Taiga) read their configuration key first, so a
// project with an incomplete configuration fails without a renewal.
Result<ConnectedTracker> connect_account_tracker(const db::DbHandle& db, const db::Project& project,
                                                 const project_config::IssueTrackerConfig& section, IssueTrackerKind kind,
                                                 const AccountRenewals& renewals) {
  // Fails unless the stored account belongs to the service of kind, so the cases below can hand
  // its host and token to that service's client.
  auto stored = project_tracker_account(db, project, kind);
  if (!stored) return fail(std::move(stored.error()));
  const db::ForgeToken& account = *stored;
  switch (kind) {
    case IssueTrackerKind::jira: {
      auto key = required_key(section.jira_project_key, "Jira project key not configured");
      if (!key) return fail(std::move(key.error()));
      // A refresh token marks an account connected by OAuth sign-in. Without one the stored token
      // goes to the client as it is, with the user name, or an empty one if none is stored.
      if (!account.refresh_token) {
        return ConnectedTracker{trackers::new_jira_client(account.hostname, account.username.value_or(""), account.token, *key),
                                kind};
      }
      // Calling an empty std::function throws std::bad_function_call, so both are tested here.
      // Testing them together, before the first call, also avoids renewing a token for an account
      // that could not be connected anyway.
      if (!renewals.oauth_access_token || !renewals.atlassian_cloud_id) {
        return fail(AppError::forge("Jira accounts connected through Atlassian sign-in cannot be used by this build"));
      }
      auto token = renewals.oauth_access_token(db, account.id);
      if (!token) return fail(std::move(token.error()));
      auto cloud = renewals.atlassian_cloud_id(*token, account.hostname);
      if (!cloud) return fail(std::move(cloud.error()));
      return ConnectedTracker{trackers::new_jira_cloud_client(*token, *key, *cloud, account.hostname), kind};
    }
    case IssueTrackerKind::linear: {
      auto key = required_key(section.linear_team_key, "Linear team key not configured");
      if (!key) return fail(std::move(key.error()));
      return ConnectedTracker{trackers::new_linear_client(account.token, *key), kind};
    }
    case IssueTrackerKind::trello: {
      auto board = required_key(section.trello_board_id, "Trello board ID not configured");
      if (!board) return fail(std::move(board.error()));
      return ConnectedTracker{trackers::new_trello_client(account.username.value_or(""), account.token, *board), kind};
    }
    case IssueTrackerKind::taiga: {
      auto id = required_key(section.taiga_project_id, "Taiga project ID not configured");
      if (!id) return fail(std::move(id.error()));
      if (!renewals.taiga_auth_token) return fail(AppError::forge("Taiga accounts cannot be used by this build"));
      auto token = renewals.taiga_auth_token(db, account.id);
      if (!token) return fail(std::move(token.error()));
      return ConnectedTracker{trackers::new_taiga_client(account.hostname, *token, *id), kind};
    }
    // GitHub and GitLab are routed to connect_forge_tracker before this switch. A kind added
    // without a case ends here with an error instead of running off the end of the function.
    default: return fail(AppError::internal("not an account tracker"));
  }
}

}  // namespace

// The lambdas capture nothing and take the database handle with each call, so the returned set is
// not tied to the lifetime of one handle.
AccountRenewals default_account_renewals() {
  AccountRenewals renewals;
  renewals.oauth_access_token = [](const db::DbHandle& db, std::string_view id) {
    // Renewals on the issue road are stored without announcing them.
    return forge::refresh_oauth_token(db, id, nullptr);
  };
  renewals.atlassian_cloud_id = [](std::string_view access_token, std::string_view host) {
    return forge::resolve_atlassian_cloud_id(access_token, host);
  };
  renewals.taiga_auth_token = [](const db::DbHandle& db, std::string_view id) {
    return forge::refresh_taiga_token(db, id, nullptr);
  };
  return renewals;
}

Result<ConnectedTracker> connect_issue_tracker(const db::DbSlot& slot, std::string_view project_id,
                                               const AccountRenewals& renewals) {
  auto db = slot.get();
  if (!db) return fail(std::move(db.error()));
  auto project = db::fetch_project(*db->pool, project_id);
  if (!project) return fail(std::move(project.error()));
  auto config = projects::load_project_config_or_default(project->path);
  if (!config) return fail(std::move(config.error()));
  if (!config->issue_tracker) return fail(AppError::invalid_operation("No issue tracker configured for this project"));
  const auto& section = *config->issue_tracker;
  // An unknown type is an error here, with the parser's message; configured_tracker_kind answers
  // none for the same configuration.
  auto kind = trackers::parse_issue_tracker_kind(section.type);
  if (!kind) return fail(AppError::invalid_operation(kind.error()));
  if (served_by_forge_account(*kind)) return connect_forge_tracker(*db, *project, section, *kind);
  return connect_account_tracker(*db, *project, section, *kind, renewals);
}

}  // namespace quaverlin::tracker_connection
