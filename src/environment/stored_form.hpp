#pragma once
// A work tree file's bytes in the form git stores them: what git compares
// with a blob when it tells whether the file changed, and what a diff of
// the file against a commit must compare too.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "environment/git_library.hpp"
#include "error/app_error.hpp"

namespace quaverlin::environment {

// `bytes`, the content of the regular file at `path` (its bytes, '/'
// separators) in `repo`'s work tree, as git stores it: line endings turned
// back as the file's attributes and the repository's settings ask ("text",
// "eol", "crlf", core.autocrlf, core.eol) and an expanded "$Id$" collapsed
// ("ident"), by the git library's own conversions. A "filter" driver's
// program never runs: a file with any other conversion than those two is
// left as it is. Not for a link's target text or a submodule.
Result<std::string> stored_form(git_repository* repo, const std::string& path, std::string bytes);

// The entry at `path` (its bytes, '/' separators) under `workdir`, `repo`'s
// work tree, as git compares it with a blob: read as read_worktree_entry
// reads it (a link never followed), a link's target text as it is, a
// regular file's bytes in their stored_form. None when nothing is there.
// Every reader that compares a work tree file with a commit reads it here,
// so that one change reads alike to each of them.
Result<std::optional<std::string>> read_stored_worktree_entry(git_repository* repo,
                                                              const std::filesystem::path& workdir,
                                                              const std::string& path);

}  // namespace quaverlin::environment
