#pragma once
// The staging kept with a checkpoint, wherever the checkpoint now stands: a
// base update rewrites a line without writing staging refs for the
// rewrites, so the staging of a rewritten checkpoint is its source's, moved
// onto the rewrite. A restore, a fork and a rebuilt worktree of the
// checkpoint all give back this one.
#include <optional>
#include <string_view>

#include "environment/git_library.hpp"
#include "substrate/worktree/staging.hpp"

namespace quaverlin::substrate::worktree {

// A capture's files and the commit they stood on: a WIP capture and its
// parent, a checkpoint and itself.
struct CaptureOnBase {
  git_oid base{};
  git_oid files{};
};

// The staging `kept` beside the capture `before`, moved onto `after`, the
// rewrite of it a base update made. A path staged otherwise than
// `before.base` holds it keeps its staged entry where the base left the
// path alone, and takes `after.files`' entry where it was staged whole; one
// staged in part that the base changed comes back unstaged (logged). None,
// logged, when git fails: nothing comes back staged.
std::optional<KeptStaging> staging_moved_onto(git_repository* repo, std::string_view sid, const KeptStaging& kept,
                                              const CaptureOnBase& before, const CaptureOnBase& after);

// The staging kept beside the checkpoint `target` of session `sid`, else
// beside the one a base update rewrote into it (each rewrite names its
// source in the message, the first one first), moved onto it; none when
// neither kept one.
std::optional<KeptStaging> checkpoint_staging(git_repository* repo, std::string_view sid, const git_oid& target);

}  // namespace quaverlin::substrate::worktree
