#pragma once
// What holds the local resolver's port when it cannot start, and stopping
// that holder when it is a system service the user chose to stop.

#include <cstdint>
#include <optional>
#include <string>

#include "domains/dns_server.hpp"
#include "error/app_error.hpp"
#include "port_guard/port_guard.hpp"
#include "port_guard/service_stop.hpp"

namespace quaverlin::environment_commands {

// The holder of UDP `port` (the resolver's), none when nobody or this
// process holds it.
std::optional<port_guard::PortConflictReport> diagnose_dns_conflict(std::uint16_t port = domains::default_dns_port);

// Stops the named system service, raised to root with the user's consent,
// only while it is the service that diagnose_dns_conflict() finds holding
// the resolver's port (the report's `service_name`); any other name is
// refused and nothing runs. Every failure is an environmental error.
Result<void> stop_conflicting_service(const std::string& service_name,
                                      const port_guard::ServiceStopper& stopper = port_guard::default_service_stopper());

}  // namespace quaverlin::environment_commands
