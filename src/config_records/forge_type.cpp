#include "config_records/forge_type.hpp"

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace quaverlin::config_records {

std::expected<ForgeType, std::string> parse_forge_type(std::string_view name) {
  // Full Unicode lower case, not ASCII folding: the Kelvin sign, for one,
  // lower-cases to the "k" of "bitbucket".
  if (auto type = records::enum_from_name<ForgeType>(text::lowercase_unicode(name))) return *type;
  return std::unexpected(fmt::format("Unknown Git provider: {}", name));
}

std::string_view format_forge_type(ForgeType type) { return records::enum_name(type); }

}  // namespace quaverlin::config_records
