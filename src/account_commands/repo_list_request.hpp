#pragma once
// What one page of an account's repositories is asked with.

#include <cstdint>
#include <optional>
#include <string>

#include "config_records/forge_type.hpp"

namespace quaverlin::account_commands {

struct ForgeRepoListRequest {
  config_records::ForgeType forge_type = config_records::ForgeType::github;
  std::string hostname;
  std::string token;
  std::optional<std::string> username;
  bool is_oauth = false;
  std::uint32_t page = 1;
  std::optional<std::string> search;
  std::optional<std::string> workspace;
  std::optional<bool> workspace_is_personal;
};

}  // namespace quaverlin::account_commands
