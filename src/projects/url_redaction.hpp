#pragma once
// Clone URLs as they may appear in logs: without the user-name and password
// part, which can carry an access token.

#include <string>
#include <string_view>

namespace quaverlin::projects {

// "https://user:token@host/x" -> "https://host/x". Texts without "://" (an
// scp-style "git@host:owner/repo") keep their user name, which holds no secret.
std::string url_without_userinfo(std::string_view url);

}  // namespace quaverlin::projects
