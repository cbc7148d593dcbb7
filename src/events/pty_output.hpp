#pragma once
// Terminal output as events: to the web view, "pty:data:" followed directly
// by the session id, with the bytes in base64 and their place in the
// terminal's output stream (PtyDataPayload); to web-remote clients, the
// stream itself (binary frames with offsets, see terminal_output.hpp).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "events/event_emitter.hpp"

namespace quaverlin::events {

// Sends what one pass of a session's terminal reader read. Waits while the
// web view or a web-remote client that keeps up has no room: terminal output
// is slowed down, never dropped.
void emit_pty_output(EventEmitter& app, TerminalStream& stream, std::span<const std::uint8_t> bytes);
// The same without waiting, on room held before: in the stream (see
// TerminalStream::has_room) and in the web view (`held`, as
// EventEmitter::hold_terminal_output_room gave it; given back here).
void emit_held_pty_output(EventEmitter& app, TerminalStream& stream, std::span<const std::uint8_t> bytes,
                          std::size_t held);

}  // namespace quaverlin::events
