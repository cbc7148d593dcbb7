#include "events/pty_output.hpp"

#include <vector>

#include "events/event_name.hpp"

namespace quaverlin::events {

void emit_pty_output(EventEmitter& app, std::string_view session_id, std::span<const std::uint8_t> bytes) {
  const std::vector<std::uint8_t> output(bytes.begin(), bytes.end());
  emit_event(app, pty_data_event_name(session_id), output);
}

}  // namespace quaverlin::events
