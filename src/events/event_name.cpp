/*
 * Decides whether an event name is allowed, and builds the names that end in an id. The check
 * walks the UTF-8 text once: ASCII bytes go through a fixed set, longer sequences through ICU's
 * character properties, and the first refusal ends it. The builders only join prefix and id, so an
 * id with a space gives a name that the check refuses.
 */
#include "events/event_name.hpp"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "events/event_names.hpp"

namespace quaverlin::events {

namespace {

bool is_allowed_ascii(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '/' || c == ':' || c == '_';
}

// Letters are the characters with the Alphabetic property; digits are the
// general categories Nd, Nl and No.
bool is_letter_or_digit(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  // Reached by digits without the Alphabetic property: "²" (U+00B2) is category No and passes, a
  // lone combining accent (U+0301) fails.
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  std::int32_t i = 0;
  while (i < length) {
    if (bytes[i] < 0x80) {
      if (!is_allowed_ascii(static_cast<char>(bytes[i]))) return false;
      ++i;
      continue;
    }
    UChar32 c = 0;
    // Moves i past the whole sequence: "é" (C3 A9) adds 2 and gives c = 0xE9.
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !is_letter_or_digit(c)) return false;  // c < 0: not UTF-8
  }
  return true;
}

Result<void> check_event_name(std::string_view name) {
  if (is_valid_event_name(name)) return {};
  return fail(AppError::invalid_operation(
      std::string("only alphanumeric, '-', '/', ':', '_' permitted for event names: ").append(name)));
}

std::string pty_data_event_name(std::string_view session_id) {
  return std::string(names::pty_data_prefix).append(session_id);
}

std::string pty_exit_event_name(std::string_view session_id) {
  return std::string(names::pty_exit_prefix).append(session_id);
}

std::string recording_event_name(std::string_view terminal_id) {
  return std::string(names::recording_event_prefix).append(terminal_id);
}

}  // namespace quaverlin::events
