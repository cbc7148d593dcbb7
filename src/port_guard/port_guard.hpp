#pragma once
// When one of the application's servers cannot bind its fixed local port:
// who holds the port, stopping a leftover copy of this very program that
// holds it (an earlier run that was killed), and the sentence that tells the
// user which program is in the way. Every function blocks (socket and process
// tables, waits): callers run them on the blocking pool.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/record.hpp"

namespace quaverlin::port_guard {

enum class Protocol { tcp, udp };

struct PortHolder {
  std::uint32_t pid = 0;
  // The process's name as the process table lists it; none when it is gone.
  std::optional<std::string> process_name;
  // It runs this program's own executable file.
  bool is_quaverlin = false;
  friend bool operator==(const PortHolder&, const PortHolder&) = default;
};

// The process owning a socket of `protocol` on local port `port`, IPv4 then
// IPv6, any TCP state; none when nobody (that this user may see) holds it.
std::optional<PortHolder> find_port_holder(std::uint16_t port, Protocol protocol);

// Whether process `pid` runs the executable file at `executable`.
bool runs_executable(std::uint32_t pid, const std::string& executable);

// Whether process `pid` holds the instance lock of a data folder (an
// advisory lock on the lock file it has open): a running instance.
bool holds_instance_lock(std::uint32_t pid);

// Whether whoever holds the local port answers a probe on loopback (an HTTP
// request over TCP, a DNS query over UDP) within `patience`: any reply, or
// an orderly close of the connection, counts.
bool answers_on_port(std::uint16_t port, Protocol protocol, std::chrono::milliseconds patience);

// How long a holder may take to answer before it counts as a leftover. A
// slow but healthy instance only costs the new start its port.
inline constexpr std::chrono::milliseconds kLeftoverProbePatience{2000};

// Stops a leftover copy of this program holding the port: TERM, 300 ms, KILL
// if it still runs, 200 ms. True when it held the port and runs no more.
// A copy that holds its instance lock or answers on the port is a working
// instance and is left alone. Never touches another program or this
// process, and nothing at all while QUAVERLIN_DISABLE_PORT_REAP is set (to
// any value, the empty one included).
bool reap_port_holder(std::uint16_t port, Protocol protocol);

// "<label> could not start because port <port> is already in use by ..."
// naming the holder when one is found.
std::string describe_port_conflict(std::string_view label, std::uint16_t port, Protocol protocol);

// What holds a port, for the user to decide what to stop.
struct PortConflictReport {
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  std::string holder_class;  // "service", "application" or "unknown"
  std::string display_name;
  std::optional<std::string> service_name;  // the system service's unit, for "service" only
  bool is_quaverlin = false;
  friend bool operator==(const PortConflictReport&, const PortConflictReport&) = default;
};
constexpr auto describe(records::tag<PortConflictReport>) {
  using R = PortConflictReport;
  return records::record<R>("PortConflictReport", records::field("port", &R::port), records::field("pid", &R::pid),
                            records::field("holder_class", &R::holder_class),
                            records::field("display_name", &R::display_name),
                            records::field("service_name", &R::service_name),
                            records::field("is_quaverlin", &R::is_quaverlin));
}

// None when nobody holds the port or this process does. A holder started by
// the system's service manager is a "service" named by its unit (and the
// unit's description when the service manager gives one); any other process
// with a known name an "application"; else "unknown".
std::optional<PortConflictReport> diagnose_port_conflict(std::uint16_t port, Protocol protocol);

// The service unit a process runs in, from its control group ("nginx.service").
std::optional<std::string> service_unit_of(std::uint32_t pid);

// The sentence when the lookup itself could not run.
std::string short_port_conflict_text(std::string_view label, std::uint16_t port);

}  // namespace quaverlin::port_guard
