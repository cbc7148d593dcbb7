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

// The relay base address followed by "?room=" and the invite code, every
// character but letters, digits and "-._~" percent-encoded: the code is typed
// or pasted by the guest, and no code may end the request line or add
// parameters of its own.
inline std::string relay_room_url(std::string_view base_url, std::string_view invite_code) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string url = std::string(base_url) + "?room=";
  for (const char c : invite_code) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      url.push_back(c);
    } else {
      url.push_back('%');
      url.push_back(kHex[byte >> 4U]);
      url.push_back(kHex[byte & 0x0FU]);
    }
  }
  return url;
}

}  // namespace quaverlin::sharing
