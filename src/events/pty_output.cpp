#include "events/pty_output.hpp"

namespace quaverlin::events {

void emit_pty_output(EventEmitter& app, TerminalStream& stream, std::span<const std::uint8_t> bytes) {
  app.emit_terminal_output(stream, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace quaverlin::events
