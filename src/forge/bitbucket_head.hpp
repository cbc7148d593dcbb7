#pragma once
// The head of a Bitbucket pull request. Bitbucket names it by a short hash
// (12 hex digits), so a commit is compared with it by prefix.

#include <cstdint>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "forge/forge_client.hpp"

namespace quaverlin::forge {

// The hash of the commit that pull request `number`'s source names now, as
// Bitbucket gives it; "" when it names none. A read that fails is the
// forge's error.
Result<std::string> bitbucket_pull_request_head(const BitbucketClient& client, std::int64_t number);

// Whether `head` (as Bitbucket names it) and `commit` name the same commit:
// the shorter of the two, of 7 digits at least, begins the other.
[[nodiscard]] bool bitbucket_head_names(std::string_view head, std::string_view commit);

}  // namespace quaverlin::forge
