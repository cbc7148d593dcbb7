#pragma once
// What a tool the program runs in a session's worktree (the skills restore)
// writes there is no work of the session: it never reaches a checkpoint, the
// session's branch or its pull request. The files within the tool's reach
// are noted before it runs; afterwards each one it changed is put back as
// it was, and each new file it made, which the commit the worktree stands
// on lacks, stays for the agent on the worktree's list of copied files,
// which captures and status leave out.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "environment/git_library.hpp"
#include "substrate/checkpoint/tool_run_reach.hpp"

namespace quaverlin::session_registry {

// Whether a worktree path ('/' separators, relative to the worktree) is
// within the tool's reach.
using ToolReach = std::function<bool(std::string_view)>;

// One path as it stood on disk.
struct NotedFile {
  enum class Kind { absent, file, link, other, unkept };
  Kind kind = Kind::absent;
  // A file's bytes, a link's target.
  std::string bytes;
  // A file's permission bits; for a file too large to keep (`unkept`) and
  // for any other entry, its type bits too.
  unsigned mode = 0;
  // What tells an unkept file apart from its next state.
  std::uintmax_t size = 0;
  std::int64_t modified_ns = 0;
  std::uintmax_t inode = 0;
  friend bool operator==(const NotedFile&, const NotedFile&) = default;
};

struct FilesInReach {
  std::filesystem::path worktree;
  ToolReach reach;
  // Every path in reach the worktree's index tracks, and every one status
  // lists (untracked, or gone from the index only); ignored files are not.
  std::map<std::string, NotedFile, std::less<>> files;
  // The tree of the commit the worktree stood on (none: no commit yet),
  // which tells a file the session deleted from one the tool made: a
  // checkpoint taken meanwhile moves HEAD on.
  std::optional<git_oid> head_tree;
};

struct ToolWritesKept {
  std::size_t put_back = 0;  // changed files restored as they were
  std::size_t listed = 0;    // new files left for the agent, out of captures
  std::size_t left = 0;      // changes that could not be undone (logged)
};

// A run of a tool in a worktree, made before the tool starts: the files in
// its reach are noted, and the run is known to the worktree's captures
// (substrate::checkpoint::ToolRunInWorktree) until the object goes, which
// ends it.
class ToolRunInReach {
 public:
  ToolRunInReach(const std::filesystem::path& worktree, ToolReach reach);
  ToolRunInReach(const ToolRunInReach&) = delete;
  ToolRunInReach& operator=(const ToolRunInReach&) = delete;

  // Undoes, against what was noted, what has changed in reach since. A new
  // file at a path the noted commit holds brings back what the session had
  // deleted; any other new file is listed.
  // A path already on the copied-files list, which the commit the worktree
  // stands on lacks, is the program's own copy: it is left as it is now.
  // Nothing for a worktree that is no work tree of its own (a plain
  // folder), where nothing is captured and nothing was noted.
  ToolWritesKept keep_writes_out() const;

 private:
  std::optional<FilesInReach> before_;
  // Made after the files are noted, and gone before they are.
  substrate::checkpoint::ToolRunInWorktree running_;
};

}  // namespace quaverlin::session_registry
