#pragma once
// What every tool body receives: the application state, who is calling, the
// request id and the call's arguments; and the lookups every body shares.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "json/value.hpp"
#include "mcp/json_rpc_response.hpp"
#include "mcp/session_context.hpp"

namespace quaverlin::mcp {

inline constexpr std::string_view kNoActiveSession = "No active session found for this directory.";

// The caller's session, and the folder of the call: the `directory` argument
// with ".." and links resolved, one of the session's own folders, and inside
// the session's worktree (or the project's own checkout) that work tree's
// root (an agent that changed into a subfolder still works on the whole
// work tree). A project's bare repository named is the session's worktree,
// or the repository itself while the session has none: a tool that reads
// files refuses a repository. Tools open this folder, never the text the
// agent sent.
struct CallerSession : SessionRef {
  std::filesystem::path directory;
  // The directory is the project's repository (a bare clone) standing for
  // a session that has no worktree yet: no folder of the session's files.
  bool repository = false;
};

// Work that waits until the call's answer has been sent.
using AfterReply = std::vector<std::function<void()>>;

struct ToolCall {
  app::AppState& state;
  // The session the caller's token speaks for; none for the installation
  // token, which may reach any session by its directory.
  std::optional<std::string> caller_session;
  std::optional<json::Value> id;
  std::optional<json::Value> arguments;
  // Where work that must not start before the answer has left goes; without
  // it (nobody sends this answer anywhere) the work runs before the answer
  // is returned.
  AfterReply* after_reply = nullptr;
  // The terminal of the agent whose token it is (the session's own agent's
  // or a guest's); none for the installation token.
  std::optional<std::string> caller_terminal;

  // The session a call speaks for. A session token names it, whatever the
  // directory (a project's folder is shared by all of its sessions, so the
  // folder cannot tell them apart); the directory must then be one of that
  // session's folders. Without a session token the resolved directory names
  // the session. None when the directory lies outside the session's folders.
  [[nodiscard]] std::optional<CallerSession> resolve_session(std::string_view directory) const;
  // The project of `directory`, but only the caller's own.
  [[nodiscard]] std::optional<std::string> find_project(std::string_view directory) const;

  // A string member of the arguments object; none when absent or of another type.
  [[nodiscard]] std::optional<std::string> string_arg(std::string_view key) const;
  // The string member trimmed of Unicode white space; blank counts as absent.
  [[nodiscard]] std::optional<std::string> trimmed_arg(std::string_view key) const;
  [[nodiscard]] const json::Value* arg(std::string_view key) const;

  [[nodiscard]] JsonRpcResponse error(std::int32_t code, std::string_view message) const {
    return build_jsonrpc_error(id, code, message);
  }
  [[nodiscard]] JsonRpcResponse text(std::string body) const { return text_result(id, std::move(body)); }
  [[nodiscard]] JsonRpcResponse failure(std::string body) const { return error_result(id, std::move(body)); }
  // The tool could not run for this directory: a failed call, never an
  // answer the agent could take for the tool's output.
  // Runs `work` once the answer has been sent (see `after_reply`).
  void after_answer(std::function<void()> work) const {
    if (after_reply != nullptr) {
      after_reply->push_back(std::move(work));
    } else {
      work();
    }
  }
  [[nodiscard]] JsonRpcResponse no_session() const { return failure(std::string(kNoActiveSession)); }
};

// The failed call for a directory no session of the caller owns.
JsonRpcResponse unmanaged_directory_error(const ToolCall& call, std::string_view directory);

// Unicode white space removed from both ends.
std::string trim_unicode_space(std::string_view text);

// The first `n` characters of an ASCII id (all of it when shorter).
std::string prefix_of(std::string_view text, std::size_t n);

}  // namespace quaverlin::mcp
