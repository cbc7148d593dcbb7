#include "events/pty_output.hpp"

#include "events/event_name.hpp"

namespace quaverlin::events {

void emit_pty_output(EventEmitter& app, std::string_view session_id, std::span<const std::uint8_t> bytes) {
  emit_event(app, pty_data_event_name(session_id), bytes);
}

}  // namespace quaverlin::events
