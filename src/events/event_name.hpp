#pragma once
// The rule every event name follows: each character is a letter or a digit in
// the Unicode sense, or one of "-", "/", ":" and "_". There is no length
// limit, and the empty name passes. Names are "area:event" by convention.

#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::events {

[[nodiscard]] bool is_valid_event_name(std::string_view name);

// The refusal that a name breaking the rule gets:
// "only alphanumeric, '-', '/', ':', '_' permitted for event names: <name>".
[[nodiscard]] Result<void> check_event_name(std::string_view name);

// Names that carry an id after a fixed prefix.
[[nodiscard]] std::string pty_data_event_name(std::string_view session_id);
[[nodiscard]] std::string pty_exit_event_name(std::string_view session_id);
[[nodiscard]] std::string recording_event_name(std::string_view terminal_id);

}  // namespace quaverlin::events
