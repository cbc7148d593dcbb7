#pragma once
// The user name and e-mail address in a repository's own configuration file
// (never the user's global or the system configuration).

#include <optional>
#include <string>

#include "environment/git_library.hpp"
#include "error/app_error.hpp"
#include "records/describe.hpp"

namespace quaverlin::environment {

struct GitUserConfig {
  std::optional<std::string> name;
  std::optional<std::string> email;
  friend bool operator==(const GitUserConfig&, const GitUserConfig&) = default;
};
constexpr auto describe(records::tag<GitUserConfig>) {
  using R = GitUserConfig;
  return records::record<R>("GitUserConfig", records::field("name", &R::name), records::field("email", &R::email));
}

Result<GitUserConfig> get_local_user_identity(git_repository* repo);

// Sets each value, or removes the key when the value is absent or empty.
Result<void> set_local_user_identity(git_repository* repo, const std::optional<std::string>& name,
                                     const std::optional<std::string>& email);

}  // namespace quaverlin::environment
