#pragma once
// Edits of an agent CLI's own configuration file: one edit at a time per
// file in this process, the new text written to a temporary file beside it
// and renamed over it (so the CLI never reads half a file), the file's mode
// kept, and a file we cannot read as JSON or TOML left exactly as it is with
// the parser's error returned. A path that is a symbolic link (dotfile
// managers) is edited at its target, so the link stays a link.
//
// OpenCode's opencode.json(c) and Gemini CLI's .gemini/settings.json are read
// as JSON with comments (and trailing commas), as those CLIs read them, and
// keep their comments through our edits; every other file is strict JSON.
//
// MCP servers' credentials (environment values, headers, tokens in an
// address or the arguments) go into these files: a new file in the user's
// configuration, and any new file an edit puts a server's such fields into,
// is made readable by its owner alone; an existing file that an edit gives
// new ones loses group's and others' reading, and keeps its mode otherwise.
// Those fields are the ones of an entry in a server list ("mcpServers" or
// "mcp" at any depth, Claude Code's per-folder lists among them;
// "mcp_servers" of a TOML file) that may carry a credential: "env",
// OpenCode's "environment", "headers", Codex's "http_headers", "url",
// Gemini CLI's "httpUrl", "args", and OpenCode's "command" list.
//
// An agent CLI that rewrites such a file itself (`codex mcp add`) is run in
// the file's turn (config_file_turn), the same one our edits of it take: two
// rewrites at once lose one. Claude Code and Gemini CLI also lock some of
// their files against other processes (lock_folder.hpp): Claude Code its
// .claude.json, Gemini CLI its trustedFolders.json. An edit of such a file
// takes the same lock, so a running CLI's write and ours never cross.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "agent_configs/json_text_edit.hpp"
#include "agent_configs/toml_text_edit.hpp"
#include "error/app_error.hpp"
#include "runtime/keyed_mutex.hpp"

namespace quaverlin::agent_configs {

// Larger files are not read. Claude Code keeps its history of projects in
// ~/.claude.json, which grows to several megabytes for busy users.
inline constexpr std::size_t kMaxConfigFileBytes = 64 * 1024 * 1024;

// Runs `edit` on the file's JSON object (an empty object when the file is
// missing or blank) and writes the result when the text changed; for a file
// of the user's own configuration (under the home). True when
// the file was written. A file that does not parse fails with
// "Failed to parse <path>: <cause>" and is not touched; a file whose CLI
// keeps its lock longer than a bounded wait fails with "Timed out waiting for
// <file>.lock: ..." and is not touched either.
Result<bool> edit_json_config(const std::filesystem::path& path,
                              const std::function<Result<void>(JsonTextEdit&)>& edit);

// The same for the file of Gemini CLI's trusted folders under any name
// (GEMINI_CLI_TRUSTED_FOLDERS_PATH), in the lock Gemini CLI takes for it;
// edit_json_config knows it by its usual name, trustedFolders.json.
Result<bool> edit_gemini_trusted_folders(const std::filesystem::path& path,
                                         const std::function<Result<void>(JsonTextEdit&)>& edit);

// The same for a TOML file (an empty document when missing).
Result<bool> edit_toml_config(const std::filesystem::path& path,
                              const std::function<Result<void>(TomlTextEdit&)>& edit);

// The same for a file inside a repository's folder (a project's .mcp.json):
// the repository decides what its files are, so a link there, on the file or
// on a folder between `root` and the file, is refused rather than followed.
Result<bool> edit_json_config_in_repository(const std::filesystem::path& root, const std::filesystem::path& path,
                                            const std::function<Result<void>(JsonTextEdit&)>& edit);

// Holds the turn of the file's edits (a link followed to its target) for as
// long as it lives, for a program that rewrites the file itself. Never held
// around an edit of the same file, which takes the turn itself.
using ConfigFileTurn = runtime::KeyedMutex<std::string>::Guard;
[[nodiscard]] ConfigFileTurn config_file_turn(const std::filesystem::path& path);

// The file's JSON object as it is now (empty when missing), under the same lock.
Result<JsonTextEdit> read_json_config(const std::filesystem::path& path);

}  // namespace quaverlin::agent_configs
