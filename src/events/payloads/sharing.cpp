#include "events/payloads/sharing.hpp"

#include <utility>

namespace quaverlin::events::payloads {

namespace {

// A size the host gave as a non-negative integer, cut to 16 bits as the
// terminal's own size type is; anything else takes the fallback.
std::uint16_t terminal_dimension(const json::Value& message, std::string_view key, std::uint16_t fallback) {
  const json::Value* value = message.find(key);
  if (value == nullptr || value->kind() != json::Kind::unsigned_integer) return fallback;
  return static_cast<std::uint16_t>(value->as_unsigned() & 0xFFFFu);
}

json::Value value_or_null(const json::Value& message, std::string_view key) {
  const json::Value* value = message.find(key);
  return value == nullptr ? json::Value(nullptr) : *value;
}

}  // namespace

GuestTerminalSizePayload guest_terminal_size_payload(std::string local_id, const json::Value& host_message) {
  return GuestTerminalSizePayload{std::move(local_id), terminal_dimension(host_message, "cols", 80),
                                  terminal_dimension(host_message, "rows", 24)};
}

GuestExcavatorStatusPayload guest_excavator_status_payload(std::string local_id, const json::Value& host_message) {
  return GuestExcavatorStatusPayload{std::move(local_id), value_or_null(host_message, "running"),
                                     value_or_null(host_message, "agent_count")};
}

}  // namespace quaverlin::events::payloads
