#pragma once
// Whether a session worktree nobody claims holds work that exists nowhere
// else. A creation cut short (the program killed mid-way) leaves a worktree
// whose checkout may be half written and whose index may be missing: git
// then reports every file as changed, although each holds exactly what the
// commit has. Such a worktree holds no work.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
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

// The same test, gone through to the end, with the ignored files it counts
// as work: a deletion names them, as nothing else holds them (a checkpoint
// leaves ignored files out).
struct WorktreeWork {
  bool may_hold_work = false;
  std::uint64_t ignored_file_count = 0;
  // The first few of them (relative paths, in git's order).
  std::vector<std::string> ignored_file_examples;
};
inline constexpr std::size_t kIgnoredFileExamples = 3;
WorktreeWork inspect_worktree_work(const std::filesystem::path& worktree, const SeededFiles& seeded);

// The files the project seeds into its new worktrees (none when they
// cannot be read).
SeededFiles project_seeded_files(const db::Pool& pool, std::string_view project_id);

}  // namespace quaverlin::session_registry
