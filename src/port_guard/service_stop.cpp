/*
 * Stops one system service by running systemctl through an elevation program, turning each failure
 * into an environmental error. stop_service_holding_port first checks that the named unit holds
 * the port, then hands over to stop_system_service, which checks the name, builds the argument
 * list and waits for the process. Nothing is launched until these checks pass.
 */
#include "port_guard/service_stop.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "json/unexpected.hpp"
#include "logging/logger.hpp"
#include "platform/executables.hpp"
#include "platform/process.hpp"
#include "text/utf8.hpp"

namespace quaverlin::port_guard {

namespace {

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

bool is_plain_service_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

ServiceStopper default_service_stopper() {
  ServiceStopper stopper;
  const bool graphical = std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
  // With neither display variable set, elevate stays empty even where pkexec is installed, and
  // stop_system_service answers with the command to run by hand.
  if (auto pkexec = platform::find_executable("pkexec"); graphical && pkexec) stopper.elevate = pkexec->string();
  return stopper;
}

Result<void> stop_system_service(std::string_view name, const ServiceStopper& stopper) {
  if (!is_plain_service_name(name)) {
    std::string quoted;
    json::write_debug_quoted(quoted, name);
    return fail(AppError::environmental("Refusing to stop a service with an unexpected name: " + quoted));
  }
  const std::string unit(name);
  if (!stopper.elevate) {
    return fail(AppError::environmental(fmt::format(
        "Elevation is not available in this session; stop the service as root with: systemctl stop -- {}", unit)));
  }
  platform::ProcessSpec spec;
  spec.program = *stopper.elevate;
  // The name check lets a leading '-' through, so "--" is what keeps a name like "-H" from being
  // read as an option.
  spec.args = {stopper.systemctl, "stop", "--", unit};
  spec.timeout = stopper.limit;
  spec.output_limit = 1024 * 1024;
  auto out = platform::run_process(spec);
  if (!out) return fail(AppError::environmental("Failed to launch the elevated stop: " + out.error().text()));
  if (!out->success()) {
    std::string detail = trimmed(text::lossy_utf8(out->stderr_text));
    // A failed run that wrote nothing but whitespace, say "\n", is told by its status.
    if (detail.empty()) detail = out->status_text();
    return fail(AppError::environmental("Elevated command failed: " + detail));
  }
  logging::logger("quaverlin_lib::port_guard")->info("Stopped service {}", unit);
  return {};
}

Result<void> stop_service_holding_port(std::string_view name, std::uint16_t port, Protocol protocol,
                                       const ServiceStopper& stopper) {
  // An odd name matches no holder's unit; stop_system_service refuses it
  // with its own message.
  if (is_plain_service_name(name)) {
    const auto holder = diagnose_port_conflict(port, protocol);
    // The comparison is exact: "nginx" does not match a holder whose unit is "nginx.service". A
    // holder without a service_name is refused too, as an empty optional equals no name.
    if (!holder || holder->service_name != name) {
      return fail(AppError::environmental(fmt::format("Refusing to stop {}: it is not the service holding {} port {}",
                                                      name, protocol == Protocol::udp ? "UDP" : "TCP", port)));
    }
  }
  return stop_system_service(name, stopper);
}

}  // namespace quaverlin::port_guard
