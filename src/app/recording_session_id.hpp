#pragma once
// The check of a session id that names a terminal recording, run before any
// recording file is touched: the id becomes a file or folder name in the
// recordings folder, so it can never climb out of it or name two things.

#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::app {

// 1 to 128 bytes of ASCII letters, digits, '-', '_' and ':'; anything else is
// the invalid-operation error "Invalid session ID".
Result<void> validate_recording_session_id(std::string_view id);

}  // namespace quaverlin::app
