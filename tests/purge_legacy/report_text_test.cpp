/*
 * Checks the purge report's wording of sizes and times and how its dry-run flag is recognised,
 * each through a table of inputs and exact results.
 */
#include "purge_legacy/report_text.hpp"

#include <gtest/gtest.h>

#include <span>

#include "purge_legacy/purge_run.hpp"

namespace quaverlin::purge_legacy {
namespace {

TEST(PurgeReportText, ByteSizesStepBy1024WithTwoDecimalsTiesToEven) {
  // TB is the last unit, so 5 << 50 bytes stay 5 * 1024 = 5120 TB. The largest 64-bit value is one
  // byte short of 2^24 TB and rounds up to it.
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0.00 B"},
      {1023, "1023.00 B"},
      {1024, "1.00 KB"},
      {1152, "1.12 KB"},  // 1.125 exactly: the tie goes to the even digit
      {1176, "1.15 KB"},  // 1.1484375
      {1536, "1.50 KB"},
      {std::uint64_t{1} << 20, "1.00 MB"},
      {(std::uint64_t{1} << 30) * 3 / 2, "1.50 GB"},
      {std::uint64_t{5} << 50, "5120.00 TB"},
      {~std::uint64_t{0}, "16777216.00 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_byte_size(bytes), text) << bytes;
}

TEST(PurgeReportText, ElapsedTimesUseTheLargestWholeUnit) {
  using std::chrono::nanoseconds;
  // Trailing zeros are dropped (3200 ns is 3.2µs) and seconds are the largest unit: 61 s does not
  // turn into minutes.
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {2'000'000'000, "2s"},     {1'500'000'000, "1.5s"},  {1'000'000'000, "1s"},   {250'000'000, "250ms"},
      {12'345'678, "12.345678ms"}, {3'200, "3.2µs"},       {999, "999ns"},          {800, "800ns"},
      {0, "0ns"},                {61'000'000'001, "61.000000001s"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(format_elapsed(nanoseconds(ns)), text) << ns;
}

TEST(PurgeArguments, OnlyTheExactFlagAnywhereSwitchesDryRunOn) {
  // An argument must equal the flag in full and in case. A near miss leaves delete mode on, and
  // other arguments are ignored.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{}, false},
      {{"--dry-run"}, true},
      {{"x", "--verbose", "--dry-run", "y"}, true},
      {{"--dry-run=1"}, false},
      {{"--DRY-RUN"}, false},
      {{"-n"}, false},
      {{"--dry"}, false},
  };
  for (const auto& [args, dry] : cases) EXPECT_EQ(wants_dry_run(args), dry);
}

}  // namespace
}  // namespace quaverlin::purge_legacy
