#pragma once
// Reading "quaverlin://" links: the action (the path without trailing "/"),
// the query's "code" and "token", and every other query key.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quaverlin::shell {

struct DeepLink {
  std::string path;
  std::optional<std::string> code;
  std::optional<std::string> token;
  std::map<std::string, std::string> params;

  friend bool operator==(const DeepLink&, const DeepLink&) = default;
};

std::optional<DeepLink> parse_deep_link(std::string_view text);

// The first argument that reads as a deep link (the scan stops there).
std::optional<std::string> first_deep_link(std::span<const std::string> args);

}  // namespace quaverlin::shell
