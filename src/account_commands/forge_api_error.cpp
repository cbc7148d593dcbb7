/*
 * Hands the forge name, status and body unchanged to the shared formatter in the forge client.
 */
#include "account_commands/forge_api_error.hpp"

#include "forge/forge_client.hpp"

namespace quaverlin::account_commands {

std::string forge_api_error_text(std::string_view forge, long status, std::string_view body) {
  return forge::format_forge_api_error(forge, status, body);
}

}  // namespace quaverlin::account_commands
