#pragma once
// The sharing relay's connection: one secure websocket per share and per
// joined session, opened to the relay's base address with the room named.

#include <string>
#include <string_view>

#include "http_fetch/url_parts.hpp"
#include "secure_websocket/secure_websocket.hpp"

namespace quaverlin::sharing {

using secure_websocket::WsMessage;
using RelayConnection = secure_websocket::SecureWebSocket;
using RelayConnectionPtr = secure_websocket::SecureWebSocketPtr;
using RelayInput = secure_websocket::WebSocketInput;

// The relay base address followed by "room=" and the invite code (after
// "?", or "&" when the base has a query of its own), percent-encoded: the
// code is typed or pasted by the guest, and no code may end the request
// line or add parameters of its own.
inline std::string relay_room_url(std::string_view base_url, std::string_view invite_code) {
  return std::string(base_url) + (base_url.find('?') == std::string_view::npos ? "?room=" : "&room=") +
         http_fetch::percent_encode(invite_code);
}

}  // namespace quaverlin::sharing
