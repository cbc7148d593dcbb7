#pragma once
// A session's own settings for its agent, in a folder of the session's
// outside its worktree (there the agent would take them for the project's
// files, and could commit them). OpenCode's configuration there holds the
// session's project's MCP servers, with that session's own values: a
// session's OpenCode is started with it as OPENCODE_CONFIG, which OpenCode
// reads over its user-wide file, so that a project's servers (and their
// values) reach that project's sessions alone. The folder is its owner's
// alone; the session's end removes it.

#include <filesystem>
#include <string_view>

namespace quaverlin::agents {

// "agent-settings" in the application's home folder: one folder per session.
[[nodiscard]] std::filesystem::path session_agent_settings_root();
// "<root>/<short session id>".
[[nodiscard]] std::filesystem::path session_agent_settings_dir(std::string_view session_id);
// opencode.json in that folder.
[[nodiscard]] std::filesystem::path session_opencode_config(std::string_view session_id);

}  // namespace quaverlin::agents
