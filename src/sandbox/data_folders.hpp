#pragma once
// The folders the sandboxes keep in the program's data folder, under
// <data>/sandbox, which every sandbox hides: each is named and made here,
// and removed here once what owns it ends.

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::sandbox {

enum class SandboxDataKind {
  // <data>/sandbox itself: the proxy's socket, the empty file shown over
  // what a sandbox must not see.
  own,
  // credentials: the registries' settings without their credentials.
  credentials,
  // npm-caches/<owner>: npm's cache of a project's sandboxes, or of a
  // session's when no project is known for it.
  npm_caches,
  // git-logs/<session>/<worktree>: the reflogs of the agent's git in a
  // worktree of the session.
  git_logs,
  // session-copies/<session>/<terminal>: what each start of the terminal
  // writes in place of the settings it must not keep.
  session_copies,
};

// The owners of a folder, outermost first: each is a folder of its own.
using SandboxOwners = std::initializer_list<std::string_view>;

// An owner as a folder's name: a plain one (1 to 128 ASCII letters, digits,
// '-' and '_') as it is, any other as "hash-" and 16 hex digits of its hash.
[[nodiscard]] std::string sandbox_owner_folder_name(std::string_view owner);

// The folder of `kind` for `owners` in `data_dir`. Touches no file.
[[nodiscard]] std::filesystem::path sandbox_data_path(const std::filesystem::path& data_dir, SandboxDataKind kind,
                                                      SandboxOwners owners = {});

// The same folder, made: every folder from the data folder down to it is
// made when missing and given mode 0700 (again, when it was there with
// another), and anything but a real folder at one of their names (a link, a
// file) fails the call, never followed nor replaced. A worktree's reflog
// folder kept before reflogs were their session's (git-logs/<worktree>)
// moves into its session's folder.
Result<std::filesystem::path> sandbox_data_folder(const std::filesystem::path& data_dir, SandboxDataKind kind,
                                                  SandboxOwners owners = {});

// Removes the folder of `kind` for `owners` with what it holds; a link at
// its name goes as a link, what it names stays. Nothing goes when a folder
// above it, <data>/sandbox included, is not a real one. Never the sandbox
// folder itself. Best effort; failures are logged.
void remove_sandbox_data_folder(const std::filesystem::path& data_dir, SandboxDataKind kind,
                                SandboxOwners owners = {});

// The owners of the npm caches: a project's sandboxes share one, a session
// no project is known for has one of its own.
[[nodiscard]] std::string project_npm_cache_owner(std::string_view project_id);
[[nodiscard]] std::string session_npm_cache_owner(std::string_view session_id);

// Once the session is deleted: the reflogs of its agents' git, the copies
// of its terminals' starts and the npm cache of its own.
void remove_session_sandbox_folders(const std::filesystem::path& data_dir, std::string_view session_id);

// At the first sandboxed start of a run: the copies of the sandboxes of an
// earlier run, which ended with it, and the one npm cache every sandbox
// shared before each project had its own.
void remove_earlier_run_sandbox_folders(const std::filesystem::path& data_dir);

}  // namespace quaverlin::sandbox
