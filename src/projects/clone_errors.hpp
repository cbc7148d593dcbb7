#pragma once
// What the user reads when a clone fails: the cause in plain words with the
// one next step (sign in, check the name, check the address), never the git
// library's own text, which goes to the log.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::projects {

enum class CloneFailure { access_denied, missing_repository, unreachable, unsupported_url, other };

// The cause of a failed transfer, from the library's error class, code and text.
[[nodiscard]] CloneFailure classify_clone_failure(const AppError& library_error);

// The account the clone used, if any, for the hint on a refusal.
struct CloneAccountKind {
  std::optional<std::string> forge_type;
  bool bitbucket_oauth = false;
  bool connected = false;
  // Accounts saved for the URL's host when none was used: several, and the
  // user has to pick the one that may read the repository.
  std::size_t accounts_for_host = 0;
};

// The error a failed transfer of `clone_url` answers.
[[nodiscard]] AppError clone_failure_error(const AppError& library_error, std::string_view clone_url,
                                           const CloneAccountKind& account);

// The error for a clone whose target folder exists and holds no repository.
[[nodiscard]] AppError clone_folder_taken_error(std::string_view folder);

}  // namespace quaverlin::projects
