#include "events/pty_output.hpp"

namespace quaverlin::events {
namespace {

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

void emit_pty_output(EventEmitter& app, TerminalStream& stream, std::span<const std::uint8_t> bytes) {
  app.emit_terminal_output(stream, as_text(bytes));
}

void emit_held_pty_output(EventEmitter& app, TerminalStream& stream, std::span<const std::uint8_t> bytes,
                          std::size_t held) {
  app.emit_held_terminal_output(stream, as_text(bytes), held);
}

}  // namespace quaverlin::events
