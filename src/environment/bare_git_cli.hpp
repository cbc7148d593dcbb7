#pragma once
// The git command line against a project's bare repository: a fresh bare
// clone, and git's own consistency check.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::environment {

struct FsckOutcome {
  std::string stderr_text;  // invalid UTF-8 replaced
  std::int32_t exit_code = 0;
  bool clean = false;  // exit code 0
};

// `git --git-dir <folder> fsck --no-progress --no-dangling`; standard output
// is discarded. The session worktrees' HEADs on substrate refs, which git
// calls strange, are not counted as faults. A git that cannot be found or started is an io error; a check
// that fails is an outcome, not an error. A git ended by a signal reports
// the signal number negated.
Result<FsckOutcome> fsck_bare_repository(const std::filesystem::path& folder);

// A remote URL as a git command line may hold it: without its user
// information, as any local user can read a command line. An http or https
// URL's credentials go in `env` instead (git settings in the child's
// environment, which only this user can read): a user and password as the
// Basic authorization git sends to that URL, a user alone as the user name
// the credential helpers are asked about. Other URLs are kept as they are.
struct GitCliRemote {
  std::string url;
  std::map<std::string, std::string> env;
};
GitCliRemote git_cli_remote(std::string_view url);

// `git clone --bare <url> <target>`, creating the target's parent folders,
// under the limits of this thread's RemoteDeadline (git_cli_remote.hpp).
// Never replaces anything: a target that already exists is refused, so the
// caller decides what becomes of a repository already there; a failed clone
// leaves no target. Fails with "git clone --bare <url> -> <target> failed
// with exit <code>" (the URL without its user information), "… failed: the
// remote sent nothing for 120 s" when the remote went silent, or "… was
// stopped: Quaverlin is closing" at the guard's stop; git's own words are
// logged. The credentials go as git_cli_remote says; the new repository's
// origin is still `url` as given, as a clone by the git library has it.
Result<void> clone_bare_with_git_cli(const std::filesystem::path& target, const std::string& url);

}  // namespace quaverlin::environment
