#pragma once
// The settings record: the content of `config.yaml`, the form in which the
// settings live in the application state, and the JSON the front end reads
// with `get_portable_config` and sends back whole with `update_portable_config`.

#include <map>
#include <string>
#include <string_view>

#include "records/record.hpp"
#include "settings/agent_display.hpp"
#include "settings/appearance.hpp"
#include "settings/conflicts.hpp"
#include "settings/git_viewer.hpp"
#include "settings/issue_preferences.hpp"
#include "settings/keybindings.hpp"
#include "settings/notifications.hpp"
#include "settings/os_tool_choice.hpp"
#include "settings/repositories.hpp"
#include "settings/sandbox.hpp"
#include "settings/web_remote.hpp"

namespace quaverlin::settings {

struct AppConfig {
  AppearanceConfig appearance;
  KeybindingsConfig keybindings;
  // By agent kind.
  std::map<std::string, AgentDisplayConfig> agents;
  RepositoriesConfig repositories;
  bool telemetry_enabled = true;
  bool diagnostic_mode = false;
  GitViewerConfig git_viewer;
  NotificationsConfig notifications;
  WebRemoteConfig web_remote;
  TerminalConfig terminal;
  MergeToolConfig merge_tool;
  EditorConfig editor;
  // When false, the skills tool runs with DISABLE_TELEMETRY=1.
  bool skills_telemetry_enabled = true;
  // By project id.
  std::map<std::string, IssuePreferences> issue_preferences;
  SandboxConfig sandbox;
  ConflictsConfig conflicts;

  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

constexpr auto describe(records::tag<AppConfig>) {
  using R = AppConfig;
  return records::record<R>("AppConfig",
      records::field("appearance", &R::appearance).defaulted(),
      records::field("keybindings", &R::keybindings).defaulted(),
      records::field("agents", &R::agents).defaulted(),
      records::field("repositories", &R::repositories).defaulted(),
      records::field("telemetry_enabled", &R::telemetry_enabled).defaulted(),
      records::field("diagnostic_mode", &R::diagnostic_mode).defaulted(),
      records::field("git_viewer", &R::git_viewer).defaulted(),
      records::field("notifications", &R::notifications).defaulted(),
      records::field("web_remote", &R::web_remote).defaulted(),
      records::field("terminal", &R::terminal).defaulted(),
      records::field("merge_tool", &R::merge_tool).defaulted(),
      records::field("editor", &R::editor).defaulted(),
      records::field("skills_telemetry_enabled", &R::skills_telemetry_enabled).defaulted(),
      records::field("issue_preferences", &R::issue_preferences).defaulted().skip_if_empty(),
      records::field("sandbox", &R::sandbox).defaulted(),
      records::field("conflicts", &R::conflicts).defaulted());
}

AppConfig default_app_config();

// Reads the text of a settings file. A text without any node (empty, or only
// comments) is the default record.
std::expected<AppConfig, records::ReadError> decode_app_config(std::string_view yaml_text);

// The settings file's text for `config`, every key in record order.
std::string write_app_config_yaml(const AppConfig& config);

}  // namespace quaverlin::settings
