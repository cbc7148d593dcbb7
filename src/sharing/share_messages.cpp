/*
 * Turns share messages to and from JSON text; both readers parse, require an object, then dispatch
 * on `message_type`, so malformed input gives false or nothing.
 */
#include "sharing/share_messages.hpp"

#include "json/parse.hpp"

namespace quaverlin::sharing {

std::string value_event_json(const ValueEvent& event) {
  json::Object out;
  out.insert_or_assign("type", json::Value(event.type));
  // The key must differ from "type", or this assignment replaces the message's name.
  out.insert_or_assign(event.key, event.value);
  return records::to_json(json::Value(std::move(out)));
}

bool is_request_write(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return false;
  auto type = message_type(*parsed);
  return type && *type == "RequestWrite";
}

std::optional<GuestHello> read_hello(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto type = message_type(*parsed);
  if (!type || *type != "Hello") return std::nullopt;
  // A bare {"type":"Hello"} still counts, giving "Guest" and an empty `guest_key`; a display name
  // sent as "" stays empty.
  return GuestHello{"Hello", text_member(*parsed, "display_name", "Guest"), text_member(*parsed, "guest_key", "")};
}

std::optional<std::string_view> message_type(const json::Value& message) {
  const json::Value* type = message.find("type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  // The view points into `message`, which must outlive it; hence callers keep `parsed` in a local.
  return std::string_view(type->as_string());
}

std::string text_member(const json::Value& message, std::string_view key, std::string_view fallback) {
  const json::Value* value = message.find(key);
  if (value == nullptr || !value->is_string()) return std::string(fallback);
  return value->as_string();
}

}  // namespace quaverlin::sharing
