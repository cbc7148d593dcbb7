#pragma once
// The Taiga projects of which an account's user is a member.

#include <string>
#include <vector>

#include "account_commands/account_records.hpp"
#include "error/app_error.hpp"
#include "json/value.hpp"

namespace quaverlin::account_commands {

// The elements of a Taiga project array with an integer `id` and a text
// `name`, in order; the others are skipped.
[[nodiscard]] std::vector<TaigaProject> collect_taiga_projects(const json::Array& items);

// The signed-in user ("/users/me"), then that user's projects, with the
// session token. A host name beginning with "http" is a base URL.
Result<std::vector<TaigaProject>> fetch_taiga_projects(const std::string& hostname, const std::string& token);

}  // namespace quaverlin::account_commands
