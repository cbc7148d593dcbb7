#pragma once
// The substrate guard hook: a reference-transaction hook in each project's
// bare repository that refuses ref changes made by a git command line unless
// they come through the system's git shim. It guards against accidents (an
// agent running git in the bare repository), not against a determined user:
// anyone who can write the repository can remove it. The system's own writes
// go through the git library, which never runs hooks.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "environment/hosting_limit.hpp"
#include "error/app_error.hpp"

struct git_index;
struct git_repository;

namespace quaverlin::substrate {

extern const std::string_view kReferenceTransactionHook;

// Writes the hook into the bare repository's hooks folder (its own
// core.hooksPath, never the user's global one, else "hooks"). true when it
// wrote the hook, false when it already held the exact text or the
// repository has a work tree (a user's checkout gets no guard); an error
// when the folder lies outside the repository's git folder.
Result<bool> install_reference_transaction_hook(const std::filesystem::path& repository);

// Index entries whose blobs exceed 100 MiB, largest first, the first five as
// "{path} ({MiB} MiB)" joined with ", "; none when there are none.
using environment::kProviderBlobLimit;
std::optional<std::string> find_oversized_blobs(git_repository* repo, git_index* index);

// A blob over the limit, as the staging of a worktree found it.
struct OversizedBlob {
  std::string path;
  std::uint64_t size = 0;
};
// The same text for blobs already known (in path order), none when empty.
std::optional<std::string> describe_oversized_blobs(std::vector<OversizedBlob> found);

}  // namespace quaverlin::substrate
