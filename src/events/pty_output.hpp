#pragma once
// Terminal output as events: "pty:data:" followed directly by the session id,
// with the bytes just read as a JSON array of numbers from 0 to 255.

#include <cstdint>
#include <span>
#include <string_view>

#include "events/event_emitter.hpp"

namespace quaverlin::events {

// Sends one read of a session's terminal (at most 4096 bytes) to the web
// view and to web-remote clients.
void emit_pty_output(EventEmitter& app, std::string_view session_id, std::span<const std::uint8_t> bytes);

}  // namespace quaverlin::events
