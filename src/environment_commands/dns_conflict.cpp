/*
 * Fixes the port guard's diagnosis and service stop to UDP, passing their results on unchanged;
 * the diagnosis takes a port, while the stop works on the default DNS port alone.
 */
#include "environment_commands/dns_conflict.hpp"

namespace quaverlin::environment_commands {

std::optional<port_guard::PortConflictReport> diagnose_dns_conflict(std::uint16_t port) {
  return port_guard::diagnose_port_conflict(port, port_guard::Protocol::udp);
}

Result<void> stop_conflicting_service(const std::string& service_name, const port_guard::ServiceStopper& stopper) {
  return port_guard::stop_service_holding_port(service_name, domains::default_dns_port, port_guard::Protocol::udp,
                                              stopper);
}

}  // namespace quaverlin::environment_commands
