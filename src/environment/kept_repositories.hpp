#pragma once
// Repositories kept open between reads of the same folder. Reading an object
// that a pack stores as a delta unpacks its base first, and the unpacked base
// stays with the open pack only as long as some repository holds that pack:
// a view that reads the same worktree again and again (a file's diff, asked
// for on every change) then unpacks a base once rather than on every read.
//
// For reads of objects and refs only (both are looked up afresh on every
// read; a pack added since is found on a miss). The next caller inherits the
// repository as it was given back, so a kept one is never reconfigured (its
// config, workdir, odb or ident set), never used to write (objects, refs, the
// index or the worktree) and never used to filter or check out.
//
// Each kept repository serves one caller at a time; where the one kept is in
// use, another is opened. A kept one is let go of, and the path opened anew,
// once the folder's ".git" is no longer the entry it was (the worktree made
// anew, a ".git" file pointing elsewhere) or the packs folder of its common
// folder changed (a pack added or removed: a gc or repack deleted packs it may
// hold open), and once either can no longer be looked at (the project or
// worktree deleted).

#include <filesystem>
#include <string>

#include "environment/git_library.hpp"
#include "error/app_error.hpp"

namespace quaverlin::environment {

// At most this many repositories wait to be taken again.
inline constexpr std::size_t kMostKeptRepositories = 4;

// A repository taken from the keep (or opened for this caller); it goes back
// to the keep when this ends.
class KeptRepository {
 public:
  KeptRepository(KeptRepository&& other) noexcept = default;
  KeptRepository& operator=(KeptRepository&&) = delete;
  KeptRepository(const KeptRepository&) = delete;
  KeptRepository& operator=(const KeptRepository&) = delete;
  ~KeptRepository();

  git_repository* get() const { return repo_.get(); }

  // What one entry on disk was when it was looked at.
  struct Stamp {
    unsigned long long device = 0, inode = 0;
    long long changed_ns = 0, modified_ns = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  // What tells the repository a path opens from another: its ".git" entry
  // (or the folder itself, for a bare repository), the text of that entry
  // when it is a file (its "gitdir:" line: an inode reused within one clock
  // tick carries the same stamp), and the packs folder of its common folder.
  struct Identity {
    Stamp entry;
    std::string entry_text;
    Stamp packs;
    friend bool operator==(const Identity&, const Identity&) = default;
  };

 private:
  friend Result<KeptRepository> take_kept_repository(const std::filesystem::path& path);
  KeptRepository(std::filesystem::path path, std::filesystem::path packs, Identity identity, Repository repo)
      : path_(std::move(path)), packs_(std::move(packs)), identity_(std::move(identity)), repo_(std::move(repo)) {}

  std::filesystem::path path_;
  std::filesystem::path packs_;
  Identity identity_;
  Repository repo_;
};

// The repository at exactly `path`, as `open_repository` opens it (and
// failing as it fails), kept open from an earlier caller where one waits.
Result<KeptRepository> take_kept_repository(const std::filesystem::path& path);

// How many kept repositories wait to be taken (a look for tests).
std::size_t kept_repository_count();

}  // namespace quaverlin::environment
