/*
 * Turns a forge's error reply into a text to show and builds the authorisation value for
 * Bitbucket. Each extractor parses the body, tries the fields its forge uses in a fixed order, and
 * hands back the body unchanged when none of them yields a text, so a caller still gets the
 * server's words from a reply that is not JSON.
 */
#include "forge/error_messages.hpp"

#include "json/parse.hpp"
#include "text/base64.hpp"

namespace quaverlin::forge {
namespace {

std::optional<json::Value> parse_object(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// The pointer leads into `value`, so it holds only while that parsed object lives; the extractors
// copy the text before theirs goes.
const std::string* text_member(const json::Value& value, std::string_view key) {
  const auto* member = value.find(key);
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

}  // namespace

std::string extract_graphql_error_messages(std::string_view body) {
  const auto value = parse_object(body);
  if (!value) return std::string(body);
  if (const auto* errors = value->find("errors"); errors != nullptr && errors->is_array()) {
    std::string joined;
    for (const auto& entry : errors->as_array()) {
      if (const auto* message = text_member(entry, "message")) {
        if (!joined.empty()) joined += "; ";
        joined += *message;
      }
    }
    // An `errors` array without one usable text falls through to the top-level `message`.
    if (!joined.empty()) return joined;
  }
  if (const auto* message = text_member(*value, "message")) return *message;
  return std::string(body);
}

std::string extract_json_error_message(std::string_view body) {
  const auto value = parse_object(body);
  if (!value) return std::string(body);
  if (const auto* message = text_member(*value, "message")) return *message;
  if (const auto* message = value->find("message"); message != nullptr && message->is_object()) {
    std::string joined;
    for (const auto& [name, member] : message->as_object()) {
      if (!member.is_array()) continue;
      for (const auto& item : member.as_array()) {
        if (!item.is_string()) continue;
        if (!joined.empty()) joined += "; ";
        // The member's name is repeated for each of its texts: {"base": ["too long", "is taken"]}
        // gives "base too long; base is taken".
        joined += name + " " + item.as_string();
      }
    }
    if (!joined.empty()) return joined;
  }
  if (const auto* error = text_member(*value, "error")) return *error;
  return std::string(body);
}

std::string extract_bitbucket_error_message(std::string_view body) {
  const auto value = parse_object(body);
  if (!value) return std::string(body);
  if (const auto* error = value->find("error"); error != nullptr) {
    if (const auto* message = text_member(*error, "message")) return *message;
  }
  return std::string(body);
}

std::string make_bitbucket_auth_header(const std::optional<std::string>& username, std::string_view token) {
  // An empty user name counts as none. User "a" with token "b" encodes "a:b" and gives "Basic
  // YTpi".
  if (!username || username->empty()) return "Bearer " + std::string(token);
  return "Basic " + text::encode_base64(*username + ":" + std::string(token));
}

}  // namespace quaverlin::forge
