#include "pull_request_commands/base_branch_check.hpp"

#include <fmt/format.h>

#include "environment/repo_refs.hpp"
#include "environment/repository.hpp"

namespace quaverlin::pull_request_commands {

Result<void> check_base_branch(std::string_view base, std::string_view session_branch) {
  if (auto checked = environment::check_branch_name(base); !checked) return fail(checked.error());
  // Merged into itself, the branch would then be deleted on origin as merged.
  if (base == session_branch) {
    return fail(AppError::invalid_operation(
        fmt::format("'{}' is the session's own branch: choose another base branch.", base)));
  }
  if (environment::is_hidden_branch(base)) {
    return fail(AppError::invalid_operation(fmt::format(
        "'{}' cannot be a base branch: the program keeps its own records on it. Choose another base branch.", base)));
  }
  return {};
}

}  // namespace quaverlin::pull_request_commands
