/*
 * Supplies the current time and converts nanosecond time points to and from RFC 3339 text, Unix
 * milliseconds and Unix seconds. The functions that report the present all read it through now(),
 * so one process-wide override changes them together. Conversions to coarser units round down,
 * which keeps instants before 1970 consistent with later ones. Text that does not fit the range is
 * an error, whereas numbers that do not fit are clamped.
 */
#include "time/clock.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include <fmt/format.h>

namespace quaverlin::time {
namespace {

using std::chrono::nanoseconds;

// Marks that no instant is fixed, so this one count cannot itself be used as a fixed time.
constexpr std::int64_t kRealClock = std::numeric_limits<std::int64_t>::min();
// Holds both the flag and the value, so a reader cannot see one without the other. Relaxed
// ordering is enough because no other data is published through it.
std::atomic<std::int64_t> fixed_now_nanos{kRealClock};

// Plain division rounds towards zero, which would put -1 second on day 0. Here -1 / 86400 gives 0
// with a remainder, the signs differ, and the result is day -1. The divisor must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Fixed-width unsigned decimal field of `text` at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
  // Text that is too short gives nullopt, so callers may ask for a field before checking the
  // length.
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

AppError invalid_time(std::string_view text) {
  return AppError::serialization(fmt::format("Invalid RFC 3339 time stamp: \"{}\"", text));
}

}  // namespace

TimePoint now() {
  std::int64_t fixed = fixed_now_nanos.load(std::memory_order_relaxed);
  if (fixed != kRealClock) return TimePoint(nanoseconds(fixed));
  return std::chrono::time_point_cast<nanoseconds>(Clock::now());
}

// The override holds for the whole process until this is called again; nullopt brings back the
// real clock.
void set_now_for_testing(std::optional<TimePoint> instant) {
  fixed_now_nanos.store(instant ? instant->time_since_epoch().count() : kRealClock,
                        std::memory_order_relaxed);
}

std::string format_rfc3339(TimePoint instant) {
  const std::int64_t total = instant.time_since_epoch().count();
  const std::int64_t seconds = floor_div(total, 1'000'000'000);
  // Since the seconds were rounded down, the rest counts forward even before 1970: a total of -1
  // gives second -1 and fraction 999,999,999, printed as 1969-12-31T23:59:59.999999999+00:00.
  const auto fraction = static_cast<std::uint32_t>(total - seconds * 1'000'000'000);
  const std::int64_t days = floor_div(seconds, 86400);
  const std::int64_t second_of_day = seconds - days * 86400;
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
  // Uses the shortest of 0, 3, 6 or 9 digits that loses nothing: 500,000,000 prints ".500", 1,000
  // prints ".000001" and 1,500 prints ".000001500".
  if (fraction == 0) {
  } else if (fraction % 1'000'000 == 0) {
    out += fmt::format(".{:03}", fraction / 1'000'000);
  } else if (fraction % 1'000 == 0) {
    out += fmt::format(".{:06}", fraction / 1'000);
  } else {
    out += fmt::format(".{:09}", fraction);
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() { return format_rfc3339(now()); }

Result<TimePoint> parse_rfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS
  auto year = digits(text, 0, 4);
  auto month = digits(text, 5, 2);
  auto day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2);
  auto minute = digits(text, 14, 2);
  auto second = digits(text, 17, 2);
  // The digit checks must come first: a valid seconds field proves that the text has at least 19
  // characters, which makes the separator positions safe to read.
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' || text[16] != ':') {
    return fail(invalid_time(text));
  }
  const std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  // A leap second (60) is accepted and lands on the following second.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return fail(invalid_time(text));

  std::size_t pos = 19;
  std::int64_t fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++count) {
      // Digits after the ninth are read but dropped, so the fraction is cut off and not rounded.
      if (count < 9) fraction = fraction * 10 + (text[pos] - '0');
    }
    if (count == 0) return fail(invalid_time(text));
    // Scales a short fraction to nanoseconds: ".5" is read as 5 and multiplied by ten eight times,
    // giving 500,000,000.
    for (; count < 9; ++count) fraction *= 10;
  }

  std::int64_t offset_seconds = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    auto offset_hour = digits(text, pos + 1, 2);
    auto offset_minute = digits(text, pos + 4, 2);
    // A valid minute field proves that the colon's position before it lies within the text.
    if (!offset_hour || !offset_minute || text[pos + 3] != ':' || *offset_hour > 23 || *offset_minute > 59) {
      return fail(invalid_time(text));
    }
    offset_seconds = (*offset_hour * 3600 + *offset_minute * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    // A stamp without an offset is refused; it is not taken as UTC or local time.
    return fail(invalid_time(text));
  }
  if (pos != text.size()) return fail(invalid_time(text));

  const std::int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
  // The offset is subtracted to reach UTC: 12:00 at "+02:00" has an offset of 7200 seconds and
  // becomes 10:00.
  const std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_seconds;
  // Nanosecond time points span the years 1677 to 2262; a stamp outside them
  // (such as the "0001-01-01T00:00:00Z" that some services write for "never")
  // is refused rather than wrapped into some other date.
  std::int64_t total = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &total) ||
      __builtin_add_overflow(total, fraction, &total)) {
    return fail(AppError::serialization(fmt::format("RFC 3339 time stamp out of range: \"{}\"", text)));
  }
  return TimePoint(nanoseconds(total));
}

std::int64_t to_unix_millis(TimePoint instant) {
  return floor_div(instant.time_since_epoch().count(), 1'000'000);
}

// Clamped before the conversion, because multiplying by 1,000,000 could overflow. The limit is
// 9,223,372,036,854 ms either way, and anything beyond it silently becomes that end.
TimePoint from_unix_millis(std::int64_t millis) {
  constexpr std::int64_t kEnd = std::chrono::duration_cast<std::chrono::milliseconds>(TimePoint::duration::max()).count();
  return TimePoint(std::chrono::milliseconds(std::clamp(millis, -kEnd, kEnd)));
}

std::int64_t now_unix_millis() { return to_unix_millis(now()); }

// Rounds down, so one nanosecond before 1970 is second -1 and not 0.
std::int64_t to_unix_seconds(TimePoint instant) {
  return floor_div(instant.time_since_epoch().count(), 1'000'000'000);
}

// Works like from_unix_millis, with a limit of 9,223,372,036 seconds on either side of 1970.
TimePoint from_unix_seconds(std::int64_t seconds) {
  constexpr std::int64_t kEnd = std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration::max()).count();
  return TimePoint(std::chrono::seconds(std::clamp(seconds, -kEnd, kEnd)));
}

}  // namespace quaverlin::time
