#pragma once
// The sharing relay's connection: one secure websocket per share and per
// joined session, opened to the relay's base address with the room named.

#include <string>
#include <string_view>

#include "secure_websocket/secure_websocket.hpp"

namespace quaverlin::sharing {

using secure_websocket::WsMessage;
using RelayConnection = secure_websocket::SecureWebSocket;
using RelayConnectionPtr = secure_websocket::SecureWebSocketPtr;
using RelayInput = secure_websocket::WebSocketInput;

// The relay base address followed by "?room=" and the invite code, as given.
inline std::string relay_room_url(std::string_view base_url, std::string_view invite_code) {
  return std::string(base_url) + "?room=" + std::string(invite_code);
}

}  // namespace quaverlin::sharing
