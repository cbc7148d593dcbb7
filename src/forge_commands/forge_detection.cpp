#include "forge_commands/forge_detection.hpp"

#include "db/projects.hpp"
#include "environment/repository.hpp"
#include "forge/account_site.hpp"
#include "forge/origin_account.hpp"
#include "logging/logger.hpp"
#include "projects/origin_forge.hpp"

namespace quaverlin::forge_commands {
namespace {

// The origin URL the forge is known by, as resolve_forge_client reads it.
std::optional<std::string> forge_origin_of(const std::filesystem::path& path) {
  auto repo = environment::open_repository(path);
  if (!repo) return std::nullopt;
  return forge::forge_origin_url(environment::get_configured_origin_url(repo->get()),
                                 environment::get_origin_url(repo->get()));
}

std::optional<forge::ForgeInfo> origin_forge(const std::filesystem::path& path, const std::string& url,
                                             const std::string& host, const forge::OriginAccounts& accounts) {
  const auto type = projects::origin_forge_type(path, host, accounts.recorded, accounts.of_host);
  if (!type) return std::nullopt;
  // The owner and name follow the path the chosen account's forge is served
  // under, as resolve_forge_client reads them.
  const auto account = forge::choose_origin_account(accounts, *type, host);
  return forge::parse_remote_url_as(url, *type, account ? forge::site_of(account->hostname).prefix : "");
}

}  // namespace

std::optional<forge::ForgeInfo> detect_forge_from_repo_path(const std::filesystem::path& path) {
  const auto url = forge_origin_of(path);
  const auto host = url ? forge::remote_account_host(*url) : std::nullopt;
  if (!host) return std::nullopt;
  return origin_forge(path, *url, *host, {});
}

Result<std::optional<forge::ForgeInfo>> detect_project_forge(app::AppState& state, const std::string& project_id) {
  auto db = state.db().get();
  if (!db) return std::unexpected(db.error());
  auto project = db::fetch_project(*db->pool, project_id);
  if (!project) return std::unexpected(project.error());
  const auto url = forge_origin_of(project->path);
  // The host accounts are saved for: an ssh:// URL's port is the SSH daemon's.
  const auto host = url ? forge::remote_account_host(*url) : std::nullopt;
  if (!host) return std::nullopt;
  auto accounts = forge::origin_accounts(*db->pool, project->forge_token_id, *host, *url);
  if (!accounts) {
    // An account that cannot be read does not hide the forge the
    // configuration or the host's name tells; using it fails in its own words.
    logging::logger("quaverlin_lib::domain::git_provider")
        ->debug("detect_project_forge: accounts of {} unreadable: {}", *host, accounts.error().display());
    return origin_forge(project->path, *url, *host, {});
  }
  return origin_forge(project->path, *url, *host, *accounts);
}

}  // namespace quaverlin::forge_commands
