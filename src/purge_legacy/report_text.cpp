#include "purge_legacy/report_text.hpp"

#include <array>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

namespace quaverlin::purge_legacy {

std::string format_byte_size(std::uint64_t bytes) {
  constexpr std::array<std::string_view, 5> kUnits = {"B", "KB", "MB", "GB", "TB"};
  auto value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value *= 1.0 / 1024.0;
    ++unit;
  }
  // The C library prints the exact binary value correctly rounded, ties to
  // even, under the default rounding mode.
  char digits[64];
  std::snprintf(digits, sizeof digits, "%.2f", value);
  return fmt::format("{} {}", digits, kUnits[unit]);
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  const auto ns = static_cast<std::uint64_t>(elapsed.count() < 0 ? 0 : elapsed.count());
  struct Unit {
    std::uint64_t size;
    int digits;
    std::string_view name;
  };
  constexpr std::array<Unit, 3> kUnits = {{{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}}};
  for (const auto& unit : kUnits) {
    if (ns < unit.size) continue;
    const std::uint64_t whole = ns / unit.size;
    const std::uint64_t rest = ns % unit.size;
    if (rest == 0) return fmt::format("{}{}", whole, unit.name);
    std::string fraction = fmt::format("{:0{}}", rest, unit.digits);
    while (fraction.ends_with('0')) fraction.pop_back();
    return fmt::format("{}.{}{}", whole, fraction, unit.name);
  }
  return fmt::format("{}ns", ns);
}

}  // namespace quaverlin::purge_legacy
