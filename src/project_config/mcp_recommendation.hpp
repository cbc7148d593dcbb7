#pragma once
// MCP servers that a project's configuration recommends to its agents.

#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace quaverlin::project_config {

struct McpEnvMapping {
  std::string name;
  std::string value;
  friend bool operator==(const McpEnvMapping&, const McpEnvMapping&) = default;
};

constexpr auto describe(records::tag<McpEnvMapping>) {
  using R = McpEnvMapping;
  return records::record<R>("McpEnvMapping",
      records::field("name", &R::name),
      records::field("value", &R::value));
}

struct McpServerRecommendation {
  // The server's name in the registry; identifies it within the project's list.
  std::string registry_name;
  std::string title;
  // "stdio" (a local `command` with `args`), "sse" or "streamable-http" (a
  // remote `url`); the record keeps any text.
  std::string transport_type;
  std::vector<McpEnvMapping> env_mappings;
  std::optional<std::string> command;
  // Absent and empty are different values.
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> url;
  friend bool operator==(const McpServerRecommendation&, const McpServerRecommendation&) = default;
};

constexpr auto describe(records::tag<McpServerRecommendation>) {
  using R = McpServerRecommendation;
  return records::record<R>("McpServerRecommendation",
      records::field("registry_name", &R::registry_name),
      records::field("title", &R::title),
      records::field("transport_type", &R::transport_type),
      records::field("env_mappings", &R::env_mappings).defaulted().skip_if_empty(),
      records::field("command", &R::command).defaulted().skip_if_none(),
      records::field("args", &R::args).defaulted().skip_if_none(),
      records::field("url", &R::url).defaulted().skip_if_none());
}

}  // namespace quaverlin::project_config
