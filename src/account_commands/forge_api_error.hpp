#pragma once
// The text of a forge's refusal: "<Forge> error: <detail> (<status>)".

#include <string>
#include <string_view>

namespace quaverlin::account_commands {

// The forges' one rule (forge::format_forge_api_error), for the account
// commands' requests.
[[nodiscard]] std::string forge_api_error_text(std::string_view forge, long status, std::string_view body);

}  // namespace quaverlin::account_commands
