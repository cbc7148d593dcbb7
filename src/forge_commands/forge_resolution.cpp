#include "forge_commands/forge_resolution.hpp"

#include <cctype>

#include <fmt/format.h>

#include "db/forge_tokens.hpp"
#include "db/projects.hpp"
#include "environment/repository.hpp"
#include "forge/oauth_refresh.hpp"
#include "logging/logger.hpp"

namespace quaverlin::forge_commands {
namespace {

auto log() { return logging::logger("quaverlin_lib::domain::git_provider"); }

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

// The origin on a host whose name says nothing of its forge, with the forge
// of the first usable account saved for that host; nothing without one.
std::optional<forge::ForgeInfo> forge_of_saved_host(const db::DbHandle& db, std::string_view origin) {
  const auto parts = forge::parse_remote_url_as(origin, config_records::ForgeType::github);
  if (!parts) return std::nullopt;
  auto accounts = db::fetch_forge_tokens_by_hostname(*db.pool, parts->hostname);
  if (!accounts) return std::nullopt;
  for (const auto& account : *accounts) {
    if (account.secret_error) continue;
    if (const auto type = config_records::parse_forge_type(account.forge_type)) {
      return forge::parse_remote_url_as(origin, *type);
    }
  }
  return std::nullopt;
}

// The first usable account of the host, by label (one whose secrets do not
// open is passed over).
std::optional<db::ForgeToken> first_of_host(std::vector<db::ForgeToken> accounts) {
  for (auto& account : accounts) {
    if (!account.secret_error) return std::move(account);
  }
  return std::nullopt;
}

}  // namespace

bool same_host(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

Result<ResolvedForge> resolve_forge_client(app::AppState& state, const std::string& project_id,
                                           RenewalEvents renewal_events) {
  auto db = state.db().get();
  if (!db) return std::unexpected(db.error());
  auto project = db::fetch_project(*db->pool, project_id);
  if (!project) return std::unexpected(project.error());
  std::optional<std::string> origin;
  std::optional<std::string> configured;
  {
    auto repo = environment::open_repository(project->path);
    if (!repo) return std::unexpected(AppError::git("Failed to open repo: " + repo.error().text()));
    origin = environment::get_origin_url(repo->get());
    configured = environment::get_configured_origin_url(repo->get());
  }
  if (!origin) return std::unexpected(AppError::forge("No origin remote found"));
  auto info = forge::parse_forge_remote_url(*origin);
  // A forge reached through a rewrite (a mirror, a proxy) is still the one
  // the configured URL names.
  if (!info && configured) info = forge::parse_forge_remote_url(*configured);
  // A company forge's host name says nothing of its kind: the account saved
  // for that host does.
  if (!info) info = forge_of_saved_host(*db, *origin);
  if (!info) return std::unexpected(AppError::forge("Cannot detect the Git provider from the remote URL"));

  std::optional<db::ForgeToken> account;
  if (project->forge_token_id) {
    auto stored = db::get_forge_token(*db->pool, *project->forge_token_id);
    if (!stored) return std::unexpected(stored.error());
    // The recorded account serves only its own host: after the origin moved
    // to another host, that host's own account is looked for instead.
    if (*stored && same_host((*stored)->hostname, info->hostname)) {
      account = std::move(**stored);
    } else if (*stored) {
      log()->warn("resolve_forge_client: project={} names an account of {}, not of its origin host {}", project_id,
                  (*stored)->hostname, info->hostname);
    }
  }
  if (!account) {
    auto of_host = db::fetch_forge_tokens_by_hostname(*db->pool, info->hostname);
    if (!of_host) return std::unexpected(of_host.error());
    account = first_of_host(std::move(*of_host));
    if (!account) {
      return std::unexpected(AppError::forge(
          fmt::format("No account saved for {}. Add one in Settings > Accounts.", info->hostname)));
    }
    if (auto stored = db::set_project_forge_token(*db, project_id, account->id); !stored) {
      log()->debug("resolve_forge_client: could not record account {} on project {}: {}", account->id, project_id,
                   stored.error().display());
    }
  }
  log()->info(
      "resolve_forge_client: project={}, forge={}, owner={}, repo={}, forge_hostname={}, token_id={}, "
      "token_hostname={}, token_username={}",
      project_id, forge_word(info->forge_type), info->owner, info->repo, info->hostname, account->id,
      account->hostname, account->username ? fmt::format("Some(\"{}\")", *account->username) : "None");
  events::EventEmitter* events = renewal_events == RenewalEvents::send ? &state.events() : nullptr;
  auto fresh = forge::get_fresh_forge_token(*db, account->id, events);
  if (!fresh) return std::unexpected(fresh.error());
  auto client = forge::create_forge_client(*info, std::move(fresh->token), fresh->username, fresh->is_oauth);
  return ResolvedForge{std::move(client), std::move(*info), account->id};
}

}  // namespace quaverlin::forge_commands
