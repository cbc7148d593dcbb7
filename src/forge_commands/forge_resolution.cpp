/*
 * Turns a project id into a forge client that carries a usable token. The project row and its
 * repository's origin are read on each call; a kept decision that still matches them leads
 * straight to the token and the client. Otherwise the forge type is settled first, then the
 * account, then the owner and repository name, because each step needs the one before. The chosen
 * account is recorded on the project, its token is renewed if needed, and only then is the
 * decision kept for later calls.
 */
#include "forge_commands/forge_resolution.hpp"

#include <cctype>

#include <fmt/format.h>

#include "db/forge_tokens.hpp"
#include "db/projects.hpp"
#include "environment/repository.hpp"
#include "forge/account_site.hpp"
#include "forge/api_base.hpp"
#include "forge_commands/forge_caches.hpp"
#include "forge/oauth_refresh.hpp"
#include "forge/origin_account.hpp"
#include "logging/logger.hpp"
#include "projects/config_branch.hpp"
#include "projects/origin_forge.hpp"

namespace quaverlin::forge_commands {
namespace {

auto log() { return logging::logger("quaverlin_lib::domain::git_provider"); }

// Used for the log line only. Bitbucket leaves the switch by break, so the function ends in a
// return on each path.
std::string_view forge_word(config_records::ForgeType type) {
  switch (type) {
    case config_records::ForgeType::github:
      return "GitHub";
    case config_records::ForgeType::gitlab:
      return "GitLab";
    case config_records::ForgeType::bitbucket:
      break;
  }
  return "Bitbucket";
}

}  // namespace

Result<ResolvedForge> resolve_forge_client(app::AppState& state, const std::string& project_id,
                                           RenewalEvents renewal_events) {
  auto db = state.db().get();
  if (!db) return std::unexpected(db.error());
  auto project = db::fetch_project(*db->pool, project_id);
  if (!project) return std::unexpected(project.error());
  std::optional<std::string> origin;
  std::optional<std::string> configured;
  {
    // The repository handle lives only inside this block; the two strings copied out of it are all
    // that the later steps need.
    auto repo = environment::open_repository(project->path);
    if (!repo) return std::unexpected(AppError::git("Failed to open repo: " + repo.error().text()));
    origin = environment::get_origin_url(repo->get());
    configured = environment::get_configured_origin_url(repo->get());
  }
  if (!origin) return std::unexpected(AppError::forge("No origin remote found"));
  // A null emitter is how a quiet renewal is asked for.
  events::EventEmitter* events = renewal_events == RenewalEvents::send ? &state.events() : nullptr;
  const std::string url = *forge::forge_origin_url(configured, origin);
  // The host accounts are saved for: an ssh:// URL's port is the SSH daemon's.
  const auto host = forge::remote_account_host(url);
  const auto caches = forge_caches(state);
  // Without a host there is nothing to check an account against, so the cache is skipped and the
  // call ends in the error further down.
  if (auto kept = host ? caches->resolution(project_id) : std::nullopt) {
    auto account = db::get_forge_token(*db->pool, kept->account_id);
    // Each input of the kept decision is compared with its present value, and the account row is
    // read again. A missing configured origin was kept as an empty string, hence value_or("") here
    // as well. An account row that cannot be read or no longer exists counts as a mismatch, not as
    // an error.
    if (kept->origin == *origin && kept->configured_origin == configured.value_or("") &&
        kept->configured_forge == projects::configured_forge(project->path) &&
        kept->project_account_id == project->forge_token_id && account && *account &&
        forge::account_may_serve_origin((*account)->hostname, *host, url)) {
      // A failed renewal is the answer, as it would be after a full
      // resolution: it is not asked for twice.
      auto fresh = forge::get_fresh_forge_token(*db, kept->account_id, events);
      if (!fresh) return std::unexpected(fresh.error());
      forge::ForgeInfo for_account = kept->info;
      // Only the copy given to the client takes the account's host name; the info handed back to
      // the caller keeps the one parsed from the origin.
      for_account.hostname = fresh->hostname;
      auto client = forge::create_forge_client(for_account, std::move(fresh->token), fresh->username, fresh->is_oauth);
      return ResolvedForge{std::move(client), std::move(kept->info), kept->account_id};
    }
    // Reached when a comparison failed: the entry is dropped, so a full resolution that fails
    // below leaves no outdated decision behind.
    caches->forget_resolution(project_id);
  }
  // The forge type is not known yet, so github merely stands in to test that the URL has the shape
  // of a repository address; the parsed result is discarded.
  if (!host || !forge::parse_forge_remote_url(url, config_records::ForgeType::github)) {
    return std::unexpected(AppError::forge("Cannot detect the Git provider from the remote URL"));
  }

  auto accounts = forge::origin_accounts(*db->pool, project->forge_token_id, *host, url);
  if (!accounts) return std::unexpected(accounts.error());
  // Kept with the decision: a later change of it is a new decision.
  const auto configured_forge = projects::configured_forge(project->path);
  // The user's own word first, then the host's name, then the accounts the
  // user saved for that host: most company hosts' names say nothing.
  const auto type = projects::origin_forge_type(project->path, *host, accounts->recorded, accounts->of_host);
  // An undecided choice of accounts matters here only if neither the configuration nor the host's
  // name gave a type. It is tested first because its message is more specific than the general one
  // below.
  if (!type && accounts->undecided) return std::unexpected(AppError::forge(*accounts->undecided));
  if (!type) {
    return std::unexpected(AppError::forge(fmt::format(
        "Cannot detect the Git provider from the remote URL: the name {} does not say which forge it is. Add an "
        "account for {} in Settings > Accounts, or set git.forge_type in the project's configuration.",
        *host, *host)));
  }
  // Only success is tested here; the address itself is not used. A Bitbucket host without an API
  // base ends the call before an account is chosen or recorded.
  if (*type == config_records::ForgeType::bitbucket) {
    if (auto cloud = forge::bitbucket_api_base(*host); !cloud) return std::unexpected(cloud.error());
  }

  // The accounts are moved from here on, so the checks that read them have to stay above.
  auto account = forge::choose_origin_account(std::move(*accounts), *type, *host);
  if (!account) return std::unexpected(account.error());
  // The owner and name follow the path the account's forge is served under.
  auto parsed = forge::parse_remote_url_as(url, *type, forge::site_of(account->hostname).prefix);
  if (!parsed) return std::unexpected(AppError::forge("Cannot detect the Git provider from the remote URL"));
  auto info = std::move(*parsed);
  std::optional<std::string> project_account = project->forge_token_id;
  // A project with no recorded account also differs: null against "a1" is unequal, so "a1" is
  // written.
  if (project_account != account->id) {
    // A failed write does not stop the call. project_account then keeps the old value, which is
    // what the next call will read from the project row, so the kept decision still matches.
    if (auto stored = db::set_project_forge_token(*db, project_id, account->id); !stored) {
      log()->debug("resolve_forge_client: could not record account {} on project {}: {}", account->id, project_id,
                   stored.error().display());
    } else {
      project_account = account->id;
    }
  }
  log()->info(
      "resolve_forge_client: project={}, forge={}, owner={}, repo={}, forge_hostname={}, token_id={}, "
      "token_hostname={}, token_username={}",
      project_id, forge_word(info.forge_type), info.owner, info.repo, info.hostname, account->id,
      account->hostname, account->username ? fmt::format("Some(\"{}\")", *account->username) : "None");
  // A failed renewal returns before anything is kept, so the next call resolves in full again; the
  // account recorded above stays recorded.
  auto fresh = forge::get_fresh_forge_token(*db, account->id, events);
  if (!fresh) return std::unexpected(fresh.error());
  // info is copied here because it is still needed below. The empty last field is the time, which
  // keep_resolution fills in.
  caches->keep_resolution(project_id, {info, account->id, *origin, configured.value_or(""), std::move(project_account),
                                       configured_forge, {}});
  // The client is built for the account's host as saved: the origin may
  // write it in other letters.
  forge::ForgeInfo for_account = info;
  for_account.hostname = account->hostname;
  auto client = forge::create_forge_client(for_account, std::move(fresh->token), fresh->username, fresh->is_oauth);
  return ResolvedForge{std::move(client), std::move(info), account->id};
}

}  // namespace quaverlin::forge_commands
