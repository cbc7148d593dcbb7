#pragma once
// The readiness signal for a service manager: when NOTIFY_SOCKET names a
// datagram socket (systemd's Type=notify, or a test), "READY=1" is sent
// once start-up is ready and "STOPPING=1" when shutdown begins. Without the
// variable nothing is sent.

#include <string_view>

namespace quaverlin::startup {

// Sends `state` to NOTIFY_SOCKET; false when the variable is unset or the
// send failed.
bool notify_service_manager(std::string_view state);

}  // namespace quaverlin::startup
