#pragma once
// Environment variables of installed MCP servers and entries of a project's
// environment files.

#include <string>

#include "records/record.hpp"

namespace quaverlin::config_records {

// One variable of an installed MCP server. The list of them is also the
// JSON text that the MCP server code encrypts before storing it.
struct McpEnvVarValue {
  std::string name;
  std::string value;
  // The front end shows the value masked.
  bool is_secret = false;
  friend bool operator==(const McpEnvVarValue&, const McpEnvVarValue&) = default;
};

constexpr auto describe(records::tag<McpEnvVarValue>) {
  using R = McpEnvVarValue;
  return records::record<R>("McpEnvVarValue",
      records::field("name", &R::name),
      records::field("value", &R::value),
      records::field("isSecret", &R::is_secret));
}

// One line of a project's environment file.
struct EnvEntry {
  std::string key;
  std::string value;
  friend bool operator==(const EnvEntry&, const EnvEntry&) = default;
};

constexpr auto describe(records::tag<EnvEntry>) {
  using R = EnvEntry;
  return records::record<R>("EnvEntry",
      records::field("key", &R::key),
      records::field("value", &R::value));
}

}  // namespace quaverlin::config_records
