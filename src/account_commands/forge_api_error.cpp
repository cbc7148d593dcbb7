#include "account_commands/forge_api_error.hpp"

#include <fmt/format.h>

#include "json/parse.hpp"

namespace quaverlin::account_commands {
namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string_view status_phrase(long status) {
  if (status == 401) return "authentication failed";
  if (status == 403) return "access denied";
  if (status == 404) return "not found";
  if (status == 429) return "rate limit exceeded";
  if (status >= 500 && status <= 599) return "service temporarily unavailable";
  return "request failed";
}

const std::string* text_member(const json::Value& value, std::string_view key) {
  const json::Value* found = value.find(key);
  return found != nullptr && found->is_string() ? &found->as_string() : nullptr;
}

std::string json_detail(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return {};
  if (const auto* message = text_member(*parsed, "message")) return *message;
  if (const auto* error = text_member(*parsed, "error")) return *error;
  if (const json::Value* error = parsed->find("error"); error != nullptr && error->is_object()) {
    if (const auto* message = text_member(*error, "message")) return *message;
  }
  return {};
}

std::string cut(std::string_view body) {
  constexpr std::size_t kLimit = 200;
  if (body.size() <= kLimit) return std::string(body);
  std::size_t end = kLimit;
  while (end < body.size() && (static_cast<unsigned char>(body[end]) & 0xC0U) == 0x80U) ++end;
  return std::string(body.substr(0, end)) + "\u2026";
}

}  // namespace

std::string forge_api_error_text(std::string_view forge, long status, std::string_view body) {
  const std::string_view trimmed = trim(body);
  std::string detail;
  if (trimmed.empty() || trimmed.front() == '<') {
    detail = status_phrase(status);
  } else {
    detail = json_detail(trimmed);
    if (detail.empty()) detail = cut(trimmed);
  }
  return fmt::format("{} error: {} ({})", forge, detail, status);
}

}  // namespace quaverlin::account_commands
