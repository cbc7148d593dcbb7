#pragma once
// How far a branch stands from its upstream, from a base branch or from any
// revision, in commits.

#include <cstdint>
#include <optional>
#include <string>

#include "environment/git_library.hpp"
#include "error/app_error.hpp"

namespace quaverlin::environment {

struct AheadBehind {
  std::uint32_t ahead = 0;   // commits on the local side the other side lacks
  std::uint32_t behind = 0;  // commits on the other side the local side lacks
  friend bool operator==(const AheadBehind&, const AheadBehind&) = default;
};

// The current branch against its upstream, else against origin's branch of
// the same name, else (behind always 0) against the base branch; (0, 0) when
// HEAD is not on a local branch or nothing can be compared.
Result<AheadBehind> upstream_ahead_behind(git_repository* repo, const std::optional<std::string>& base_branch);

// HEAD against origin's copy of the base branch, else the local base branch;
// (0, 0) on any failure.
AheadBehind base_ahead_behind(git_repository* repo, const std::string& base_branch);

// HEAD against whatever the revision expression names; (0, 0) on any failure.
AheadBehind revision_ahead_behind(git_repository* repo, const std::string& revision);

// The library's graph count of `local` against `other`, narrowed to 32 bits.
std::optional<AheadBehind> graph_ahead_behind(git_repository* repo, const git_oid& local, const git_oid& other);

}  // namespace quaverlin::environment
