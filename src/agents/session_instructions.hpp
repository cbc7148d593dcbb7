#pragma once
// The fixed texts that tell an agent where it works (a session worktree whose
// HEAD is a substrate line ref, behind the git shim, with the MCP tools at
// hand), and the two git readers behind the context variables they name.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quaverlin::agents {

// The session text when `session_mode`, else the review text.
[[nodiscard]] std::string session_instructions(bool session_mode);

// The line id of the substrate line the folder's HEAD points at
// ("refs/quaverlin/sessions/<sid>/lines/<line-id>").
[[nodiscard]] std::optional<std::string> read_worktree_line_id(const std::filesystem::path& folder);

// Whether the folder's HEAD points at "refs/quaverlin/reviews/<key>/at".
[[nodiscard]] bool is_review_worktree(const std::filesystem::path& folder, std::string_view key);

}  // namespace quaverlin::agents
