#pragma once
// Which forge a project's origin is on. A public forge's host name says it;
// most company hosts' names say nothing ("git.corp.example"), so the
// project's configuration and the accounts the user saved for the host
// decide. Every feature that talks to the origin's forge (pull requests,
// issues, the wiki) asks here.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "config_records/forge_type.hpp"
#include "db/forge_tokens.hpp"

namespace quaverlin::projects {

// The forge of an account, or nothing for a tracker's account.
[[nodiscard]] std::optional<config_records::ForgeType> forge_type_of(const db::ForgeToken& account);

// The forge the project's configuration names for its origin (git.forge_type), if any.
[[nodiscard]] std::optional<config_records::ForgeType> configured_forge(const std::filesystem::path& project_path);

// The forge of a host whose name does not say, from the accounts the user
// saved: the project's recorded account of that host, else the one forge
// every forge account of that host is of.
[[nodiscard]] std::optional<config_records::ForgeType> forge_of_accounts(const std::optional<db::ForgeToken>& recorded,
                                                                         const std::vector<db::ForgeToken>& of_host);

// The user's own word first, then the host's name, then the accounts saved
// for the host (`recorded`: the project's account, when it is of `host`).
[[nodiscard]] std::optional<config_records::ForgeType> origin_forge_type(const std::filesystem::path& project_path,
                                                                         std::string_view host,
                                                                         const std::optional<db::ForgeToken>& recorded,
                                                                         const std::vector<db::ForgeToken>& of_host);

}  // namespace quaverlin::projects
