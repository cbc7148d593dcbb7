#pragma once
// The files of a work tree's git folder that git writes where they stand:
// it appends to the reflogs, writes the messages of a commit or a merge,
// FETCH_HEAD, ORIG_HEAD and a stopped rebase's or cherry-pick's state in
// place, and takes the index and HEAD through a lock beside whatever file a
// link there names. Whoever works in the work tree (a sandboxed agent) may
// write its git folder, and a link it leaves among those files would have
// the program's own git, run outside the sandbox, write into the file the
// link names (the user's shell start-up file, say) a line the agent chose.
// Git itself never makes a link there.
#include <filesystem>

#include "error/app_error.hpp"

namespace quaverlin::environment {

// Removes from the git folder `git_dir` every link among those files, and
// every link in the folders among them (logs/, rebase-merge/,
// rebase-apply/, sequencer/), searched through without following one; a
// pipe, socket or device there (git would block on a pipe, or write into
// the device) goes too. Files and folders stay as they are. Fails when one
// cannot be removed ("Git was not run: {} in the work tree's git folder is
// a link, which git would write through, and it could not be removed: {}").
Result<void> remove_links_git_writes_through(const std::filesystem::path& git_dir);

// Before the program's git runs at `folder`, or the library opens it: when
// `folder` (links resolved) is or lies in a session's worktree, the git
// folder that worktree's `.git` names is cleared as above. Told by paths
// alone, before anything of the repository is opened: a `.git` file (which
// the agent may rewrite) must name a folder `<repository>/worktrees/<name>`
// of a repository outside the sessions' worktrees whose `commondir` leads
// back to that repository; anything else is refused with an
// invalid_operation error ("Git was not run: the session's work tree {} has
// its git folder at {}, which its repository does not keep for it", or
// "Git was not run: the session's work tree {} has no git folder that can
// be told: {}" for a `.git` that is a link or names no folder). A `.git`
// folder made there is the agent's own and is cleared too; a session's
// worktree without `.git`, and any folder outside the sessions' worktrees
// (a project's own checkout), are left as they are.
Result<void> clear_session_git_folder(const std::filesystem::path& folder);

}  // namespace quaverlin::environment
