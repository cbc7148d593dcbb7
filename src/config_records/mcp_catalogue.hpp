/*
 * Declares plain value records for browsing a catalogue of MCP servers: categories holding
 * entries, and a detail record holding a README with the install configurations found in it. Each
 * struct is paired with a `describe` overload, chosen by its tag argument, that maps members to
 * output keys. The mapping lives in those tables alone, so a member added to a struct without a
 * matching field there stays out of the written record.
 */
#pragma once
// The public MCP server catalogue as the front end browses it. Built from the
// catalogue's published text and only ever written.

#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace quaverlin::config_records {

struct AwesomeMcpEntry {
  std::string name;
  std::string repo_url;
  std::string description;
  // Empty when no language is known, which stays distinct from an empty text.
  std::optional<std::string> language;
  std::vector<std::string> scope;
  std::vector<std::string> platforms;
  bool official = false;
  std::optional<std::string> source_url;
  friend bool operator==(const AwesomeMcpEntry&, const AwesomeMcpEntry&) = default;
};

// Keys are camelCase where members are snake_case, so `repo_url` is written as "repoUrl"; renaming
// a member leaves the key alone, while changing the quoted text changes what the front end
// receives.
constexpr auto describe(records::tag<AwesomeMcpEntry>) {
  using R = AwesomeMcpEntry;
  return records::record<R>("AwesomeMcpEntry",
      records::field("name", &R::name),
      records::field("repoUrl", &R::repo_url),
      records::field("description", &R::description),
      records::field("language", &R::language),
      records::field("scope", &R::scope),
      records::field("platforms", &R::platforms),
      records::field("official", &R::official),
      records::field("sourceUrl", &R::source_url));
}

struct AwesomeMcpCategory {
  std::string id;
  std::string name;
  std::string emoji;
  std::vector<AwesomeMcpEntry> servers;
  // Servers are compared in sequence, so two categories with the same entries in a different order
  // are unequal.
  friend bool operator==(const AwesomeMcpCategory&, const AwesomeMcpCategory&) = default;
};

constexpr auto describe(records::tag<AwesomeMcpCategory>) {
  using R = AwesomeMcpCategory;
  return records::record<R>("AwesomeMcpCategory",
      records::field("id", &R::id),
      records::field("name", &R::name),
      records::field("emoji", &R::emoji),
      records::field("servers", &R::servers));
}

// An install configuration found in a server's README.
struct DetectedInstallConfig {
  // For a configuration that starts a command: the command and " command".
  std::string label;
  // Plain text, not an enumeration: nothing in the type restricts it or ties it to which of
  // `command`, `args` and `url` are filled.
  std::string transport;
  std::optional<std::string> command;
  // The optional around the vector keeps "no arguments given" apart from "an empty argument list".
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> url;
  // Names of the environment variables the configuration sets.
  std::vector<std::string> env_hints;
  friend bool operator==(const DetectedInstallConfig&, const DetectedInstallConfig&) = default;
};

constexpr auto describe(records::tag<DetectedInstallConfig>) {
  using R = DetectedInstallConfig;
  return records::record<R>("DetectedInstallConfig",
      records::field("label", &R::label),
      records::field("transport", &R::transport),
      records::field("command", &R::command),
      records::field("args", &R::args),
      records::field("url", &R::url),
      records::field("envHints", &R::env_hints));
}

struct AwesomeMcpServerDetail {
  std::string name;
  std::string repo_url;
  std::string readme_markdown;
  // Can hold several configurations for one server, or none.
  std::vector<DetectedInstallConfig> detected_configs;
  friend bool operator==(const AwesomeMcpServerDetail&, const AwesomeMcpServerDetail&) = default;
};

constexpr auto describe(records::tag<AwesomeMcpServerDetail>) {
  using R = AwesomeMcpServerDetail;
  return records::record<R>("AwesomeMcpServerDetail",
      records::field("name", &R::name),
      records::field("repoUrl", &R::repo_url),
      records::field("readmeMarkdown", &R::readme_markdown),
      records::field("detectedConfigs", &R::detected_configs));
}

}  // namespace quaverlin::config_records
