/*
 * Settles which forge an origin is on by asking one source after another and stopping at the first
 * that answers. Nothing is stored here between calls, and no answer at all is an ordinary result,
 * not an error.
 */
#include "projects/origin_forge.hpp"

#include "forge/remote_url.hpp"
#include "logging/logger.hpp"
#include "projects/config_branch.hpp"

namespace quaverlin::projects {

std::optional<config_records::ForgeType> forge_type_of(const db::ForgeToken& account) {
  auto type = config_records::parse_forge_type(account.forge_type);
  return type ? std::optional(*type) : std::nullopt;
}

std::optional<config_records::ForgeType> configured_forge(const std::filesystem::path& project_path) {
  auto config = load_project_config(project_path);
  if (!config) {
    // An unreadable configuration counts as one that names no forge, so the host and the accounts
    // still get their turn.
    logging::logger("quaverlin_lib::domain::git_provider")
        ->debug("origin forge: project configuration unreadable: {}", config.error().display());
    return std::nullopt;
  }
  if (!*config || !(*config)->git) return std::nullopt;
  return (*config)->git->forge_type;
}

std::optional<config_records::ForgeType> forge_of_accounts(const std::optional<db::ForgeToken>& recorded,
                                                           const std::vector<db::ForgeToken>& of_host) {
  if (recorded) {
    // A recorded account whose type is no forge does not end the search: the host's other accounts
    // are asked next.
    if (auto type = forge_type_of(*recorded)) return type;
  }
  std::optional<config_records::ForgeType> agreed;
  for (const auto& account : of_host) {
    const auto type = forge_type_of(account);
    if (!type) continue;  // a tracker's account of the same host
    // Accounts of forges A, A agree on A; A, B leave the host undecided, whatever follows, rather
    // than letting list order choose.
    if (agreed && *agreed != *type) return std::nullopt;
    agreed = type;
  }
  return agreed;
}

std::optional<config_records::ForgeType> origin_forge_type(const std::filesystem::path& project_path,
                                                           std::string_view host,
                                                           const std::optional<db::ForgeToken>& recorded,
                                                           const std::vector<db::ForgeToken>& of_host) {
  if (auto type = configured_forge(project_path)) return type;
  if (auto type = forge::forge_of_host(host)) return type;
  return forge_of_accounts(recorded, of_host);
}

}  // namespace quaverlin::projects
