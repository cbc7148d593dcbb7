#pragma once
// A project's issue tracker, ready to use: the project's configuration names
// the tracker, the project's accounts give the credentials (renewed first
// where the account needs it), the origin remote gives GitHub's and GitLab's
// repository. A new client is made for every operation.

#include <functional>
#include <string>
#include <string_view>

#include "db/handle.hpp"
#include "error/app_error.hpp"
#include "trackers/tracker_clients.hpp"

namespace quaverlin::tracker_connection {

struct ConnectedTracker {
  trackers::IssueTrackerClient client;
  trackers::IssueTrackerKind kind = trackers::IssueTrackerKind::github;
};

// The renewals that some accounts need before use, provided by the account
// service's side of the program. A missing one makes those accounts fail to
// connect, saying so.
struct AccountRenewals {
  // An OAuth account's access token, renewed when due and stored.
  std::function<Result<std::string>(const db::DbHandle&, std::string_view account_id)> oauth_access_token;
  // The Atlassian cloud id of the site `host` for an OAuth access token.
  std::function<Result<std::string>(std::string_view access_token, std::string_view host)> atlassian_cloud_id;
  // A Taiga account's auth token, renewed against its server and stored.
  std::function<Result<std::string>(const db::DbHandle&, std::string_view account_id)> taiga_auth_token;
};

// The renewals of the account services: OAuth renewal at the account service,
// the Atlassian cloud id of a site, Taiga sessions at their Taiga host.
[[nodiscard]] AccountRenewals default_account_renewals();

Result<ConnectedTracker> connect_issue_tracker(const db::DbSlot& slot, std::string_view project_id,
                                               const AccountRenewals& renewals = default_account_renewals());

}  // namespace quaverlin::tracker_connection
