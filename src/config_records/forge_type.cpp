#include "config_records/forge_type.hpp"

#include <fmt/format.h>

namespace quaverlin::config_records {

std::expected<ForgeType, std::string> parse_forge_type(std::string_view name) {
  // Only ASCII letters lower-case onto the letters of the three names (the
  // Kelvin sign is the one other character that lower-cases to ASCII, to a
  // "k", which no name holds), so ASCII case folding accepts exactly what a
  // full Unicode lower-casing would.
  std::string lowered(name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (auto type = records::enum_from_name<ForgeType>(lowered)) return *type;
  return std::unexpected(fmt::format("Unknown Git provider: {}", name));
}

std::string_view format_forge_type(ForgeType type) { return records::enum_name(type); }

}  // namespace quaverlin::config_records
