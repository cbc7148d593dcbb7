/*
 * Turns day texts and card ids into UTC instants, and instants back into local days, with the C
 * library's time functions. The two day conversions depend on the process's time zone, while the
 * card id's time is read and written in UTC alone. Text that can't be converted is no error: it
 * comes back as it was, or as nothing.
 */
#include "trackers/trello_dates.hpp"

#include <charconv>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "time/clock.hpp"

namespace quaverlin::trackers {

namespace {

// Does no bounds check of its own, so callers test the size first.
bool digits(std::string_view text, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

int number_at(std::string_view text, std::size_t from, std::size_t count) {
  int out = 0;
  for (std::size_t i = from; i < from + count; ++i) out = out * 10 + (text[i] - '0');
  return out;
}

// Trello's own form of an instant: "2027-03-05T17:00:00.000Z".
std::optional<std::string> utc_text(std::time_t instant) {
  std::tm utc{};
  if (gmtime_r(&instant, &utc) == nullptr) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.000Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

}  // namespace

std::string trello_due_of_day(std::string_view value) {
  const bool day = value.size() == 10 && digits(value, 0, 4) && value[4] == '-' && digits(value, 5, 2) &&
                   value[7] == '-' && digits(value, 8, 2);
  if (!day) return std::string(value);
  std::tm local{};
  local.tm_year = number_at(value, 0, 4) - 1900;
  local.tm_mon = number_at(value, 5, 2) - 1;
  local.tm_mday = number_at(value, 8, 2);
  local.tm_hour = 12;
  local.tm_isdst = -1;  // whichever holds at noon that day
  // mktime rewrites its argument, so this copy keeps the day as asked. For "2027-04-31" it turns
  // tm_mon 3 into 4 (1 May), the two differ, and the text goes back unchanged.
  std::tm asked = local;
  const std::time_t instant = std::mktime(&local);
  // mktime moves a day that does not exist (the 31st of April) to another.
  if (instant == static_cast<std::time_t>(-1) || local.tm_year != asked.tm_year || local.tm_mon != asked.tm_mon ||
      local.tm_mday != asked.tm_mday) {
    return std::string(value);
  }
  return utc_text(instant).value_or(std::string(value));
}

std::optional<std::string> trello_created_at(std::string_view card_id) {
  if (card_id.size() < 8) return std::nullopt;
  std::uint32_t seconds = 0;
  const char* end = card_id.data() + 8;
  // Base 16 takes no "0x" or sign here, and eight digits can't overflow 32 bits. "69570a80" gives
  // 1767312000, 2026-01-02T00:00:00; "12g45678" stops at the "g", short of end, and gives nothing.
  const auto [stop, error] = std::from_chars(card_id.data(), end, seconds, 16);
  if (error != std::errc() || stop != end) return std::nullopt;
  return utc_text(static_cast<std::time_t>(seconds));
}

std::optional<std::string> trello_local_day(std::string_view value) {
  // A bare day has no time or offset to convert.
  if (value.size() <= 10) return std::nullopt;
  auto parsed = time::parse_rfc3339(value);
  if (!parsed) return std::nullopt;
  const std::time_t instant = static_cast<std::time_t>(time::to_unix_seconds(*parsed));
  std::tm local{};
  if (localtime_r(&instant, &local) == nullptr) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

}  // namespace quaverlin::trackers
