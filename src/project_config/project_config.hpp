#pragma once
// The record of a project's `.zorv/project.yaml`. Where that file lives and
// when it is read or written belongs to the projects code; this module gives
// the record, its default and its text forms.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project_config/commands.hpp"
#include "project_config/git_config.hpp"
#include "project_config/issue_tracker_config.hpp"
#include "project_config/mcp_recommendation.hpp"
#include "records/record.hpp"

namespace quaverlin::project_config {

struct ProjectConfig {
  std::uint32_t version = 1;
  bool web_app = false;
  std::vector<ProjectConfigCommand> commands;
  std::vector<ProjectConfigCopyPattern> copy_patterns;
  std::optional<ProjectGitConfig> git;
  std::optional<IssueTrackerConfig> issue_tracker;
  std::vector<McpServerRecommendation> mcp_servers;
  friend bool operator==(const ProjectConfig&, const ProjectConfig&) = default;
};

constexpr auto describe(records::tag<ProjectConfig>) {
  using R = ProjectConfig;
  return records::record<R>("ProjectConfig",
      records::field("version", &R::version).defaulted(),
      records::field("web_app", &R::web_app).defaulted(),
      records::field("commands", &R::commands).defaulted(),
      records::field("copy_patterns", &R::copy_patterns).defaulted(),
      records::field("git", &R::git).defaulted().skip_if_none(),
      records::field("issue_tracker", &R::issue_tracker).defaulted().skip_if_none(),
      records::field("mcp_servers", &R::mcp_servers).defaulted().skip_if_empty());
}

// The configuration of a project that has no configuration file: version 1
// and the one copy pattern ".env". A file without keys reads differently
// (no copy pattern at all).
ProjectConfig make_default_project_config();

// The largest `.zorv/project.yaml` read. The document holds short texts: a
// project's command lines, copy patterns, branch names, tracker keys and
// recommended MCP servers, a few KB, and hundreds of long commands stay
// within tens of KB. It comes with repositories of anyone's and is read on
// many paths, so a document far past any real one is refused unparsed: at
// this size a hostile one still parses in a fraction of a second.
inline constexpr std::size_t kMaxProjectConfigBytes = std::size_t{256} << 10;

// Reads the text of `.zorv/project.yaml`. A text without any node (empty, or
// only comments) is the record of an empty mapping. A text over
// kMaxProjectConfigBytes, or nested deeper than any of its records reads, is
// refused before it is parsed.
std::expected<ProjectConfig, records::ReadError> decode_project_config(std::string_view yaml_text);

// The file's text for `config`.
std::string write_project_config_yaml(const ProjectConfig& config);

// Compact JSON, the result of `get_project_config`.
std::string write_project_config_json(const ProjectConfig& config);

}  // namespace quaverlin::project_config
