#pragma once
// The account whose token goes to the forge of a project's origin. Pull
// requests, issues and the wiki all choose it here, so one project talks to
// its forge as one user.
//
// A token goes only to the host of its own account: the project's recorded
// account serves when it is of the origin's host and forge, else the first
// account (by label) saved for that host and forge whose secrets open. An
// account of another host is never used, whatever the project names.
//
// A GitLab served under a path of its host ("corp.example/gitlab") has its
// accounts saved for that site: they serve the origins on that host whose
// web path the prefix begins (any SSH address of the host), the longest
// prefix first, before the host's accounts without one.
//
// An SSH address carries no port of the forge's web API: an account saved
// with a port ("code.corp:8443") serves an SSH origin on its host name
// (git@code.corp:team/app) when no forge account is saved for the host
// itself, and only while the host's forge accounts with a port are all on
// one port; on several, none serves and the answer says so. The project's
// recorded account with a port serves it in every case: it was chosen for
// the project, not guessed. An https:// origin's port is its API's: only
// accounts of that host and port serve it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_records/forge_type.hpp"
#include "db/forge_tokens.hpp"
#include "error/app_error.hpp"

namespace quaverlin::forge {

struct OriginAccounts {
  // The project's recorded account, when it is of the origin's host.
  std::optional<db::ForgeToken> recorded;
  // Every account saved for the origin's host, in the order of the list.
  std::vector<db::ForgeToken> of_host;
  // Why no account with a port serves an SSH origin although some are saved
  // for its host name (on several ports): the failure text of
  // choose_origin_account when no account serves.
  std::optional<std::string> undecided;
};

// Whether an account saved for `account_host` may serve the origin of
// `origin_url` on `host` (its account host, remote_account_host): of the
// same host and, under a path, of a site the web origin's path lies in; for
// an SSH origin, also an account with a port on the same host name, which
// origin_accounts then takes only as said above. Empty `origin_url`: the
// host's own accounts only.
[[nodiscard]] bool account_may_serve_origin(std::string_view account_host, std::string_view host,
                                            std::string_view origin_url);

// `recorded_id`: the account the project records, if any. `origin_url`: the
// origin's URL, which also finds the accounts of a site under a path of
// `host`; empty, the accounts saved for `host` itself only. Fails when an
// account cannot be read (a recorded one whose secrets do not open included).
Result<OriginAccounts> origin_accounts(const db::Pool& pool, const std::optional<std::string>& recorded_id,
                                       std::string_view host, std::string_view origin_url = {});

// The account for the forge `type` on `host`; "No account saved for <host>.
// Add one in Settings > Accounts." when there is none (or the `undecided`
// text). The recorded account
// serves unless an account of the forge has a longer prefix of the origin.
// Read the owner and name after the chosen account's prefix
// (parse_remote_url_as with site_of(account.hostname).prefix).
Result<db::ForgeToken> choose_origin_account(OriginAccounts accounts, config_records::ForgeType type,
                                             std::string_view host);

}  // namespace quaverlin::forge
