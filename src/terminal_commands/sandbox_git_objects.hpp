#pragma once
// The objects a sandboxed agent's git makes in a linked worktree. The
// repository's object store is every session's, and what the program's refs
// need lies there: the agent must never replace or remove any of it. So the
// sandbox shows the worktree's own object folder (see
// substrate/worktree/worktree_objects.hpp) where git looks for the store,
// and the store itself, read-only, at a path of the sandbox's own that the
// folder names as its alternate. Git there then adds what it writes to the
// worktree's folder and reads the store's objects as its own; git in any
// other repository the agent reaches is left as it is.

#include <filesystem>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "sandbox/launch.hpp"

namespace quaverlin::terminal_commands {

// Where the store shows inside the sandbox: in its own empty /tmp.
inline constexpr std::string_view kStoreInsideSandbox = "/tmp/.quaverlin-repository-objects";

// The binds for the linked worktree whose own git folder is `own`, of the
// repository whose folder is `shared`: the worktree's object folder over
// itself (a folder bound over can not be moved away, nor a link put in its
// place, by an agent of another sandbox on the same worktree while this one
// starts) and where the store is, then the store at kStoreInsideSandbox.
// Makes the object folder first, a real folder whatever stood at its name,
// and the list of alternates in it.
Result<std::vector<sandbox::BindElsewhere>> sandbox_object_binds(const std::filesystem::path& own,
                                                                 const std::filesystem::path& shared);

}  // namespace quaverlin::terminal_commands
