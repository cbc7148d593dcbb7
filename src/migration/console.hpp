#pragma once
// Where the migration tool writes: standard output (the banner, the reports
// and, in start-up mode, nothing but JSON Lines events) and standard error.

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace quaverlin::migration {

struct Console {
  std::ostream& out;
  std::ostream& err;
};

// One start-up event: {"event","timestamp","payload"} as one compact line,
// flushed at once so the reader sees it when it happens.
void emit_app_json_line(std::ostream& out, std::string_view event, json::Object payload);

// An elapsed time as "1.5s", "12.034ms", "250µs" or "900ns".
std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace quaverlin::migration
