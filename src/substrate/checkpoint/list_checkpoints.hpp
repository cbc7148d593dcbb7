#pragma once
// A session's checkpoints, rebuilt from git each time: the commits reachable
// from its lines and WIP refs that have a payload ref and a kind trailer,
// newest first. The walk ends at the limit, once every checkpoint has been
// met, and above the history all checkpoints stand on: its cost follows the
// session's own commits, not the project's history.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "substrate/checkpoint/checkpoint_row.hpp"

struct git_repository;

namespace quaverlin::substrate::checkpoint {

Result<std::vector<SessionCheckpointRow>> list_substrate_checkpoints(const std::filesystem::path& worktree,
                                                                     std::string_view session_id,
                                                                     std::optional<std::int64_t> limit);
// The same on an open repository of the project (bare or a worktree).
Result<std::vector<SessionCheckpointRow>> list_checkpoints_in(git_repository* repo, std::string_view session_id,
                                                              std::optional<std::int64_t> limit);

}  // namespace quaverlin::substrate::checkpoint
