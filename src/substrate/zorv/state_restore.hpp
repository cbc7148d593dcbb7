#pragma once
// Making a worktree's session-state folder what it was at a checkpoint, in
// one swap: the complete payload is written beside the folder, the old
// folder moved aside, the new one moved into place, the old one removed.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "substrate/zorv/payload_error.hpp"

namespace quaverlin::substrate::zorv {

// One mutex per session-state folder, for the whole process.
std::shared_ptr<std::mutex> state_dir_lock(const std::filesystem::path& folder);

// true when a payload was put in place; false when the checkpoint has none
// (the folder is then removed, so nothing of a later state survives).
PayloadResult<bool> restore_payload_to_state_dir(const std::filesystem::path& worktree,
                                                 const std::filesystem::path& bare, std::string_view sid,
                                                 std::string_view checkpoint_hex);

}  // namespace quaverlin::substrate::zorv
