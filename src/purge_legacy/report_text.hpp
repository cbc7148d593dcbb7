#pragma once
// The texts of the purge tool's report: sizes and elapsed times.

#include <chrono>
#include <cstdint>
#include <string>

namespace quaverlin::purge_legacy {

// Two decimals and the largest of B, KB, MB, GB, TB (steps of 1024) that
// keeps the value under 1024, TB at most: "0.00 B", "1.12 KB", "5120.00 TB".
// Exact ties round to the even digit.
std::string format_byte_size(std::uint64_t bytes);

// The largest of s, ms, µs, ns in which the whole part is at least 1, with
// the rest as a decimal fraction without trailing zeros: "2s", "1.5s",
// "12.345678ms", "999ns".
std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace quaverlin::purge_legacy
