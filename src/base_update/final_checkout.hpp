#pragma once
// The end of a base update: the worktree checked out at the rewritten tip
// and the line moved there, with the mark a restore leaves while the
// worktree is between the two lines.
#include <filesystem>
#include <string>
#include <string_view>

#include "substrate/base_update/base_update.hpp"

namespace quaverlin::base_update {

// A kill from the checkout until the line moved leaves the mark behind: the
// next start puts the worktree back as it stood before (see
// substrate::checkpoint::finish_interrupted_restore), and the update can run
// again from its saved progress.
substrate::base_update::BaseUpdateResult<substrate::base_update::FinalizedBaseUpdate> finalize_marked(
    std::string_view session_id, const std::filesystem::path& repo_path, const std::filesystem::path& worktree,
    const std::string& sid, const substrate::base_update::ReplayPlan& plan, std::string_view rewritten_tip);

}  // namespace quaverlin::base_update
