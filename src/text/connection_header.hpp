#pragma once
// Whether an HTTP request asks for a connection upgrade (a WebSocket behind
// the local reverse proxy).

#include <span>
#include <string_view>

namespace quaverlin::text {

// True when one of the request's `Connection` header values holds only
// visible ASCII, spaces and tabs and, lower-cased, contains "upgrade" (a
// plain substring test). Values with other bytes are skipped.
bool connection_requests_upgrade(std::span<const std::string_view> connection_values);

}  // namespace quaverlin::text
