#pragma once
// The one clock of the system and the RFC 3339 form in which time stamps are
// stored: UTC, the offset written "+00:00" (never "Z"), and a fraction of the
// second with none, 3, 6 or 9 digits, as few as hold it exactly.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::time {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

// The current time. Every part of the system asks this clock, so a test can
// fix it with `set_now_for_testing`.
TimePoint now();

// Fixes `now()` at an instant until called again; nullopt returns to the real clock.
void set_now_for_testing(std::optional<TimePoint> instant);

// "2026-12-16T17:48:23.250+00:00", "2026-12-16T17:48:23+00:00".
std::string format_rfc3339(TimePoint instant);
std::string now_rfc3339();

// Accepts "T", "t" or a blank between date and time, any number of fraction
// digits (beyond nanoseconds ignored), and "Z", "z" or a numeric offset.
Result<TimePoint> parse_rfc3339(std::string_view text);

// The clock holds nanoseconds in 64 bits, from 1677-09-21 to 2262-04-11: a
// count of milliseconds or seconds beyond that (a time stamp read from
// outside) gives the nearest end of that range.
std::int64_t to_unix_millis(TimePoint instant);
TimePoint from_unix_millis(std::int64_t millis);
std::int64_t now_unix_millis();
std::int64_t to_unix_seconds(TimePoint instant);
TimePoint from_unix_seconds(std::int64_t seconds);

}  // namespace quaverlin::time
