#pragma once
// Stopping the system service that holds a port the application needs (the
// resolver's), on the user's request: `systemctl stop` of that one unit,
// raised through pkexec so that the user is asked for the administrator's
// consent. The name reaches systemctl as one argument after "--", never
// through a shell, and only a plain unit name is accepted at all.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "port_guard/port_guard.hpp"

namespace quaverlin::port_guard {

// 1 to 256 bytes of ASCII letters, digits, '-', '.' and '_'.
bool is_plain_service_name(std::string_view name);

struct ServiceStopper {
  // The program that raises systemctl to root (pkexec); none when this
  // session has no way to ask for elevation.
  std::optional<std::string> elevate;
  std::string systemctl = "systemctl";
  // How long the user may take to answer the prompt.
  std::chrono::milliseconds limit = std::chrono::minutes(10);
};

// pkexec, when it is installed and a graphical session can show its prompt.
ServiceStopper default_service_stopper();

// Environmental errors: "Refusing to stop a service with an unexpected name:
// "<name>"" (nothing runs), "Elevation is not available ..." with the command
// to run by hand, "Failed to launch the elevated stop: ..." and "Elevated
// command failed: <its error output>" (the user declined, or the stop failed).
Result<void> stop_system_service(std::string_view name, const ServiceStopper& stopper = default_service_stopper());

// stop_system_service, only while `name` is the system service that
// diagnose_port_conflict finds holding `port`: the caller's name alone never
// picks what is stopped. Otherwise an environmental error, "Refusing to stop
// <name>: it is not the service holding UDP port <port>", and nothing runs.
Result<void> stop_service_holding_port(std::string_view name, std::uint16_t port, Protocol protocol,
                                       const ServiceStopper& stopper = default_service_stopper());

}  // namespace quaverlin::port_guard
