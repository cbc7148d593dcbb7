#pragma once
// The background re-encoding of a session's stored recordings, started when
// its worktree is reached: at most one task per session at a time, nothing
// waits for it, its outcome is only logged.

#include <filesystem>
#include <string_view>

#include "runtime/runtime.hpp"

namespace quaverlin::session_workspace {

void schedule_recording_payload_migration(runtime::Runtime& runtime, const std::filesystem::path& bare,
                                          const std::filesystem::path& worktree, std::string_view short_sid);

// Whether a task for the session is running now (for tests).
bool recording_migration_in_flight(std::string_view short_sid);

}  // namespace quaverlin::session_workspace
