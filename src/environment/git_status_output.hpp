#pragma once
// The changed paths of a work tree as git itself reports them
// (`git status --porcelain=v2 -z -uall --no-renames`), in the git library's
// status bits. git refreshes the index as it goes and writes the refreshed
// stat data back, checks files on many threads and uses the index's cached
// tree hashes, so a later status doesn't read unchanged files again.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "environment/git_library.hpp"

namespace quaverlin::environment {

// One changed path ('/' separators, relative to the work tree) and its
// git_status_t bits.
using StatusEntry = std::pair<std::string, unsigned>;

// The entries of porcelain v2 output with -z, sorted by path. Nothing when
// the text isn't that format.
std::optional<std::vector<StatusEntry>> parse_porcelain_v2_status(std::string_view output);

// Runs git in the repository's work tree; nothing when there is none or git
// can't be run or fails (the caller then asks the library).
std::optional<std::vector<StatusEntry>> git_status_entries(git_repository* repo);

}  // namespace quaverlin::environment
