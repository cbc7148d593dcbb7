#pragma once
// The text of a forge's refusal: "<Forge> error: <detail> (<status>)".

#include <string>
#include <string_view>

namespace quaverlin::account_commands {

// The body, trimmed, gives the detail: empty or an HTML page gives a phrase
// for the status; JSON gives its text `message`, else its text `error`, else
// `error.message`; anything else is the body itself, cut after 200 bytes (at
// a character boundary) with "…".
[[nodiscard]] std::string forge_api_error_text(std::string_view forge, long status, std::string_view body);

}  // namespace quaverlin::account_commands
