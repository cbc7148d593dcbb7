#pragma once
// The branch a session's work goes into, by a pull request or a merge into
// the parent branch, as the user names it.

#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::pull_request_commands {

// Fails unless `base` is a valid branch name other than the session's own
// `session_branch` and other than the program's own branches (its
// configuration, deleted sessions' kept branches).
Result<void> check_base_branch(std::string_view base, std::string_view session_branch);

}  // namespace quaverlin::pull_request_commands
