/*
 * Writes start-up events as JSON lines and turns durations into short text; the two functions are
 * independent and keep no state.
 */
#include "migration/console.hpp"

#include <cstdint>

#include "json/write.hpp"
#include "time/clock.hpp"

namespace quaverlin::migration {

void emit_app_json_line(std::ostream& out, std::string_view event, json::Object payload) {
  json::Object line;
  line.insert_or_assign("event", json::Value(event));
  line.insert_or_assign("timestamp", json::Value(time::now_rfc3339()));
  line.insert_or_assign("payload", json::Value(std::move(payload)));
  std::string text = json::to_string(json::Value(std::move(line)));
  text.push_back('\n');
  // The line and its newline go out in one write, from a text completed beforehand.
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  // A negative duration would turn into a huge unsigned number, so it counts as zero and prints
  // "0ns".
  const auto ns = static_cast<std::uint64_t>(elapsed.count() < 0 ? 0 : elapsed.count());
  std::uint64_t unit = 1;
  std::string_view suffix = "ns";
  int digits = 0;
  if (ns >= 1'000'000'000) {
    unit = 1'000'000'000, suffix = "s", digits = 9;
  } else if (ns >= 1'000'000) {
    unit = 1'000'000, suffix = "ms", digits = 6;
  } else if (ns >= 1'000) {
    unit = 1'000, suffix = "\xC2\xB5s", digits = 3;
  }
  std::string text = std::to_string(ns / unit);
  if (const auto rest = ns % unit; rest != 0) {
    std::string fraction = std::to_string(rest);
    // Leading zeros lost by to_string are put back: 12'034'000 ns leaves 34000, padded to "034000"
    // and trimmed to "034", hence "12.034ms" and not "12.34ms".
    fraction.insert(0, static_cast<std::size_t>(digits) - fraction.size(), '0');
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    text += '.' + fraction;
  }
  text += suffix;
  return text;
}

}  // namespace quaverlin::migration
