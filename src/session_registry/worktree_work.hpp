#pragma once
// Whether a session worktree nobody claims holds work that exists nowhere
// else. A creation cut short (the program killed mid-way) leaves a worktree
// whose checkout may be half written and whose index may be missing: git
// then reports every file as changed, although each holds exactly what the
// commit has. Such a worktree holds no work.

#include <filesystem>
#include <map>
#include <string>

#include "db/row.hpp"

namespace quaverlin::session_registry {

// Files the application writes into new worktrees (the projects' stored
// copy-pattern files): relative path to content; one path may have several.
using SeededFiles = std::multimap<std::string, db::Bytes, std::less<>>;

// False only when every file of the worktree that git reports (untracked
// and ignored ones included, but for the program's ignored ".zorv/logs/")
// is what its HEAD commit holds at that path, a seeded file with its stored
// content, or missing (the commit still has it); staged content the commit
// lacks and conflicts are work. True when it cannot be told (a worktree
// that does not open holds work as soon as it holds anything besides its
// ".git" link). Files are compared byte for byte, without any filter: a
// checkout that converted line endings counts as work. Without an index
// (the creation's checkout never finished), a file holding the start of
// what the commit has is one the checkout was writing, not work.
bool worktree_may_hold_work(const std::filesystem::path& worktree, const SeededFiles& seeded);

}  // namespace quaverlin::session_registry
