#pragma once
// Repositories kept open between reads of the same folder. Reading an object
// that a pack stores as a delta unpacks its base first, and the unpacked base
// stays with the open pack only as long as some repository holds that pack:
// a view that reads the same worktree again and again (a file's diff, asked
// for on every change) then unpacks a base once rather than on every read.
//
// For reads of objects and refs (both are looked up afresh on every read; a
// pack added since is found on a miss). Each kept repository serves one
// caller at a time; where the one kept is in use, another is opened. A kept
// one is let go of once the folder's ".git" is no longer the entry it was
// (the worktree made anew, say).

#include <filesystem>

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

  // What tells one ".git" entry (or folder, for a bare repository) from another.
  struct Identity {
    unsigned long long device = 0, inode = 0;
    long long changed_ns = 0, modified_ns = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
  };

 private:
  friend Result<KeptRepository> take_kept_repository(const std::filesystem::path& path);
  KeptRepository(std::filesystem::path path, Identity identity, Repository repo)
      : path_(std::move(path)), identity_(identity), repo_(std::move(repo)) {}

  std::filesystem::path path_;
  Identity identity_;
  Repository repo_;
};

// The repository at exactly `path`, as `open_repository` opens it (and
// failing as it fails), kept open from an earlier caller where one waits.
Result<KeptRepository> take_kept_repository(const std::filesystem::path& path);

// How many kept repositories wait to be taken (a look for tests).
std::size_t kept_repository_count();

}  // namespace quaverlin::environment
