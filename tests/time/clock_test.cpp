/*
 * Checks the clock's conversions between instants, RFC 3339 text and Unix counts against one fixed
 * whole second and the limits of a 64-bit nanosecond count. Text and counts treat those limits
 * differently: the parser reports an error outside them, while the count conversions clamp to the
 * nearest end. Instants before the epoch round down, so a fraction is never negative. The last
 * test replaces the current time and must release it again, since the replacement is set outside
 * any object of the test.
 */
#include "time/clock.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace quaverlin::time {
namespace {

using namespace std::chrono_literals;

// 2026-12-16T17:48:23 UTC
const TimePoint kWholeSecond = from_unix_seconds(1797443303);

// The fraction grows in groups of three digits: none, 3, 6 or 9. So 10ns, which needs eight
// digits, is padded to .000000010.
TEST(FormatRfc3339, WritesAsFewFractionDigitsAsNeededAndANumericOffset) {
  struct Case {
    std::chrono::nanoseconds after;
    const char* expected;
  };
  const Case cases[] = {
      {0ns, "2026-12-16T17:48:23+00:00"},
      {500ms, "2026-12-16T17:48:23.500+00:00"},
      {250ms, "2026-12-16T17:48:23.250+00:00"},
      {1ms, "2026-12-16T17:48:23.001+00:00"},
      {123456us, "2026-12-16T17:48:23.123456+00:00"},
      {1us, "2026-12-16T17:48:23.000001+00:00"},
      {123456789ns, "2026-12-16T17:48:23.123456789+00:00"},
      {10ns, "2026-12-16T17:48:23.000000010+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(kWholeSecond + c.after), c.expected);
}

TEST(FormatRfc3339, HandlesEpochAndTimesBeforeIt) {
  EXPECT_EQ(format_rfc3339(TimePoint{}), "1970-01-01T00:00:00+00:00");
  // Half a second before the epoch is second -1 plus 500ms; rounding toward zero would pick second
  // 0 and leave a negative fraction.
  EXPECT_EQ(format_rfc3339(TimePoint{} - 500ms), "1969-12-31T23:59:59.500+00:00");
  EXPECT_EQ(format_rfc3339(from_unix_seconds(951782400)), "2000-02-29T00:00:00+00:00");
}

TEST(ParseRfc3339, ReadsWhatFormatWrites) {
  // Adding 0ns turns each element into nanoseconds, because a braced list in a range-for needs a
  // single element type.
  for (auto after : {0ns, 500ms + 0ns, 123456us + 0ns, 123456789ns}) {
    TimePoint t = kWholeSecond + after;
    EXPECT_EQ(parse_rfc3339(format_rfc3339(t)).value(), t);
  }
}

TEST(ParseRfc3339, AcceptsZuluAndOffsets) {
  struct Case {
    const char* text;
    TimePoint expected;
  };
  // The offset is subtracted to reach UTC: 12:18:23-05:30 is 12:18:23 plus 5:30, or 17:48:23. With
  // +08:00 the result falls on the previous day. Digits after the ninth are cut off, not rounded.
  const Case cases[] = {
      {"2026-12-16T17:48:23Z", kWholeSecond},
      {"2026-12-16t17:48:23z", kWholeSecond},
      {"2026-12-16 17:48:23+00:00", kWholeSecond},
      {"2026-12-16T19:48:23+02:00", kWholeSecond},
      {"2026-12-16T12:18:23-05:30", kWholeSecond},
      {"2026-12-17T01:48:23.25+08:00", kWholeSecond + 250ms},
      {"2026-12-16T17:48:23.1234567891234Z", kWholeSecond + 123456789ns},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(ParseRfc3339, RefusesMalformedText) {
  for (const char* text : {"", "2026-12-16", "2026-12-16T17:48:23", "2026-12-16T17:48:23.Z",
                           "2026-13-16T17:48:23Z", "2026-02-30T17:48:23Z", "2026-12-16T24:00:00Z",
                           "2026-12-16T17:48:23+0200", "2026-12-16T17:48:23Z ", "2026/12/16T17:48:23Z",
                           "2026-12-16T17:48:23+02"}) {
    auto parsed = parse_rfc3339(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().code(), error::ErrorCode::serialization);
  }
}

TEST(ParseRfc3339, RefusesInstantsOutsideTheNanosecondRange) {
  // Nanoseconds in 64 bits reach from September 1677 to April 2262; without a range check these
  // years would wrap to plausible but wrong dates. 1700 and early 2262 below still fit.
  for (const char* text : {"0001-01-01T00:00:00Z", "1600-01-01T00:00:00Z", "2300-01-01T00:00:00Z",
                           "9999-12-31T23:59:59.999999999Z"}) {
    auto parsed = parse_rfc3339(text);
    ASSERT_FALSE(parsed.has_value()) << text << " read as " << format_rfc3339(*parsed);
    EXPECT_EQ(parsed.error().code(), error::ErrorCode::serialization);
  }
  EXPECT_EQ(format_rfc3339(parse_rfc3339("1700-01-01T00:00:00Z").value()), "1700-01-01T00:00:00+00:00");
  EXPECT_EQ(format_rfc3339(parse_rfc3339("2262-01-01T00:00:00Z").value()), "2262-01-01T00:00:00+00:00");
}

TEST(UnixMillis, RoundTripsAndFloorsBeforeEpoch) {
  EXPECT_EQ(to_unix_millis(kWholeSecond + 250ms), 1797443303250);
  EXPECT_EQ(from_unix_millis(1797443303250), kWholeSecond + 250ms);
  // One nanosecond before the epoch belongs to millisecond -1; truncation would give 0.
  EXPECT_EQ(to_unix_millis(TimePoint{} - 1ns), -1);
  EXPECT_EQ(to_unix_seconds(kWholeSecond + 999ms), 1797443303);
}

TEST(UnixCounts, BeyondTheClockGiveItsNearestEnd) {
  struct Case {
    TimePoint instant;
    std::string text;
  };
  // 9223372036 is the last whole second that fits, so one more gives the same instant. Seconds
  // clamp to a whole second, milliseconds to a whole millisecond: -9223372036.854 s is second
  // -9223372037 plus .146.
  const std::vector<Case> cases = {
      {from_unix_seconds(9223372036), "2262-04-11T23:47:16+00:00"},
      {from_unix_seconds(-9223372036), "1677-09-21T00:12:44+00:00"},
      {from_unix_seconds(9223372037), "2262-04-11T23:47:16+00:00"},
      {from_unix_seconds(253402300799), "2262-04-11T23:47:16+00:00"},
      {from_unix_seconds(std::numeric_limits<std::int64_t>::max()), "2262-04-11T23:47:16+00:00"},
      {from_unix_seconds(std::numeric_limits<std::int64_t>::min()), "1677-09-21T00:12:44+00:00"},
      {from_unix_millis(9223372036854), "2262-04-11T23:47:16.854+00:00"},
      {from_unix_millis(-62167219200000), "1677-09-21T00:12:43.146+00:00"},
      {from_unix_millis(std::numeric_limits<std::int64_t>::max()), "2262-04-11T23:47:16.854+00:00"},
      {from_unix_millis(std::numeric_limits<std::int64_t>::min()), "1677-09-21T00:12:43.146+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.instant), c.text);
}

TEST(Now, CanBeFixedForTestsAndReleased) {
  set_now_for_testing(kWholeSecond);
  EXPECT_EQ(now(), kWholeSecond);
  EXPECT_EQ(now_rfc3339(), "2026-12-16T17:48:23+00:00");
  EXPECT_EQ(now_unix_millis(), 1797443303000);
  set_now_for_testing(std::nullopt);
  EXPECT_GT(now(), kWholeSecond - std::chrono::hours(24 * 365 * 10));
  EXPECT_NE(now(), kWholeSecond);
}

}  // namespace
}  // namespace quaverlin::time
