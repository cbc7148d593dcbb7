#pragma once
// The objects a sandboxed agent's git makes in a linked worktree. The
// repository's object store is every session's, and what the program's refs
// need lies there: the agent must never replace or remove any of it. So the
// sandbox shows the worktree's own object folder (see
// environment/worktree_objects.hpp) where git looks for the store,
// and the store itself, read-only, at a path of the sandbox's own that the
// folder names as its alternate. Git there then adds what it writes to the
// worktree's folder and reads the store's objects as its own; git in any
// other repository the agent reaches is left as it is. Git outside (the
// user's, in a shell or an editor) reads the store alone: what the agent
// staged is taken into the store when its terminal ends, as a checkpoint
// does. The reflogs the agent's git keeps are the sandboxes' own too.

#include <cstddef>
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

// The reflogs of the agent's git in the worktree whose own git folder is
// `own`: a folder of the sandboxes' own for that worktree, under
// `data_dir` in the folder of the session `session_id` (which goes with the
// session), bound over the git folder's "logs". The agent can never put a
// link in the real one (git outside, the program's or the user's, would
// append a line of the agent's choosing to the file it names), nor see
// what git outside logged there. Makes the folder first (private, a link
// at any of its names refused: see sandbox/data_folders.hpp) and "logs" in
// the git folder, a real folder whatever stood at its name.
Result<sandbox::BindElsewhere> sandbox_logs_bind(const std::filesystem::path& own,
                                                 const std::filesystem::path& data_dir, std::string_view session_id);

// Notes that the agent of terminal `terminal_id` runs sandboxed in the
// linked worktree `worktree`, whose git folders were found as `own` and
// `shared` at the start. A later start under the id replaces the note.
void note_sandboxed_worktree(std::string_view terminal_id, const std::filesystem::path& worktree,
                             const std::filesystem::path& own, const std::filesystem::path& shared);

// At the end of terminal `terminal_id`: the blobs its worktree's index names
// that the agent's git wrote into the worktree's object folder go into the
// store (see environment/worktree_objects.hpp), so that git outside the
// sandbox reads what the agent staged. Nothing for a terminal noted for no
// worktree, nor for a worktree whose git folders are no longer those of its
// start (its ".git" or "commondir" rewritten). Returns how many were taken.
std::size_t take_sandboxed_objects(std::string_view terminal_id);

}  // namespace quaverlin::terminal_commands
