/*
 * Reads a port from an environment variable and falls back to the caller's default when the
 * variable is unset, empty or malformed.
 */
#include "application/port_variable.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "logging/logger.hpp"

namespace quaverlin::application {

std::uint16_t port_from_variable(const char* variable, std::uint16_t fallback) {
  const char* configured = std::getenv(variable);
  if (configured == nullptr || *configured == '\0') return fallback;
  const std::string_view text(configured);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The whole text must be a number that fits 16 bits: "70000" sets ec, and "80a" stops at the "a"
  // before the end.
  if (ec != std::errc() || end != text.data() + text.size()) {
    logging::logger("quaverlin_lib")->warn("{} '{}' is not a port number; port {} is used", variable, text, fallback);
    return fallback;
  }
  return port;
}

}  // namespace quaverlin::application
