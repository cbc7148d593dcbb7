#pragma once
// Gemini CLI switches every MCP server off (ours too) and opens on its trust
// dialog in a folder its trusted-folders file does not name. A session's
// worktree is entered there exactly when the project's code may run, since
// trusting a folder also lets the repository's own .gemini settings start
// programs.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "records/record.hpp"

namespace quaverlin::agent_configs {

// GEMINI_CLI_TRUSTED_FOLDERS_PATH when set, else trustedFolders.json in
// Gemini CLI's own folder.
[[nodiscard]] std::optional<std::filesystem::path> gemini_trusted_folders_path();

// Enters `folder` (resolved) as trusted; true when the file was written.
// A folder the user marked otherwise keeps the user's choice.
Result<bool> trust_gemini_folder(const std::filesystem::path& folder);

// Takes `folder` (resolved) out again, once its session is gone: the entry
// would have Gemini CLI trust whatever is put there later. Only a trusting
// entry goes (one the user set to distrust the folder stays); true when the
// file was written.
Result<bool> untrust_gemini_folder(const std::filesystem::path& folder);

// What the program entered there since it started, for Settings: the file
// and its folders.
struct GeminiTrustedFolders {
  std::string file;
  std::vector<std::string> folders;
};
constexpr auto describe(records::tag<GeminiTrustedFolders>) {
  using R = GeminiTrustedFolders;
  return records::record<R>("GeminiTrustedFolders", records::field("file", &R::file),
                            records::field("folders", &R::folders));
}
[[nodiscard]] GeminiTrustedFolders gemini_folders_we_trusted();

}  // namespace quaverlin::agent_configs
