#include "events/payloads/sharing.hpp"

#include <algorithm>
#include <utility>

namespace quaverlin::events::payloads {

namespace {

// A size the host gave as a non-negative integer, at most `limit`: the guest's
// terminal keeps a buffer per row as wide as it is, so a huge size from a
// host takes the guest's page down. Anything else takes the fallback.
std::uint16_t terminal_dimension(const json::Value& message, std::string_view key, std::uint16_t fallback,
                                 std::uint16_t limit) {
  const json::Value* value = message.find(key);
  if (value == nullptr || value->kind() != json::Kind::unsigned_integer) return fallback;
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(value->as_unsigned(), limit));
}

json::Value value_or_null(const json::Value& message, std::string_view key) {
  const json::Value* value = message.find(key);
  return value == nullptr ? json::Value(nullptr) : *value;
}

}  // namespace

GuestTerminalSizePayload guest_terminal_size_payload(std::string local_id, const json::Value& host_message) {
  return GuestTerminalSizePayload{std::move(local_id),
                                  terminal_dimension(host_message, "cols", 80, guest_terminal_max_cols),
                                  terminal_dimension(host_message, "rows", 24, guest_terminal_max_rows)};
}

GuestExcavatorStatusPayload guest_excavator_status_payload(std::string local_id, const json::Value& host_message) {
  return GuestExcavatorStatusPayload{std::move(local_id), value_or_null(host_message, "running"),
                                     value_or_null(host_message, "agent_count")};
}

}  // namespace quaverlin::events::payloads
