/*
 * Declares the helpers the base-update operations share: turning a failed step into an error,
 * opening the bare repository, and deleting the progress ref in a repository that is already open.
 */
#pragma once
// Shared steps of the claim, progress and replay operations.
#include <filesystem>
#include <string_view>

#include "environment/repository.hpp"
#include "substrate/base_update/base_update.hpp"

namespace quaverlin::substrate::base_update {

std::unexpected<BaseUpdateError> step_failure(std::string_view label, int rc);
std::unexpected<BaseUpdateError> step_failure(std::string_view label, std::string_view text);
BaseUpdateResult<environment::Repository> open_bare(const std::filesystem::path& bare);
BaseUpdateResult<void> delete_base_update_progress_ref(git_repository* repo, std::string_view sid);

}  // namespace quaverlin::substrate::base_update
