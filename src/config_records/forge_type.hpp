#pragma once
// The kinds of code-hosting forge and their names, as stored with connected
// accounts and reported by commands and tools.

#include <expected>
#include <string>
#include <string_view>

#include "records/record.hpp"

namespace quaverlin::config_records {

enum class ForgeType { github, gitlab, bitbucket };

constexpr auto describe(records::tag<ForgeType>) {
  return records::enumeration<ForgeType>("ForgeType",
      {{ForgeType::github, "github"}, {ForgeType::gitlab, "gitlab"}, {ForgeType::bitbucket, "bitbucket"}});
}

// Accepts the three names in any letter case and nothing else (no trimming,
// no short forms); otherwise "Unknown Git provider: " and the text as given.
std::expected<ForgeType, std::string> parse_forge_type(std::string_view name);

// "github", "gitlab" or "bitbucket".
std::string_view format_forge_type(ForgeType type);

}  // namespace quaverlin::config_records
