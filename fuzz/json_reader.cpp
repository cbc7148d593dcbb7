// The JSON reader on any bytes: it never crashes, and what it reads is
// written as text that reads back to the same value.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quaverlin;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  if (!value) return 0;
  const std::string written = json::to_string(*value);
  auto again = json::parse(written);
  fuzz::check(again.has_value(), "written JSON reads back");
  fuzz::check(*again == *value, "written JSON reads back equal");
  fuzz::check(json::to_string(*again) == written, "JSON writing is stable");
  auto pretty = json::parse(json::to_pretty_string(*value));
  fuzz::check(pretty.has_value() && *pretty == *value, "pretty JSON reads back equal");
  return 0;
}
