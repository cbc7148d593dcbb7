/*
 * Finds the folder whose "git" is to be the shim, and tells whether a given folder holds one. The
 * search tries the folder named in the environment, then the program's own, then a sibling folder,
 * and the first place found wins. A place with a source pairs the install folder with the shim
 * program found elsewhere; one without already has its "git". Nothing here creates or changes
 * files.
 */
#include "environment/git_shim_folder.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>

#include "git_shim_mark/git_shim_mark.hpp"
#include "paths/paths.hpp"
#include "platform/program_path.hpp"
#include "text/utf8.hpp"

namespace quaverlin::environment {
namespace {

namespace fs = std::filesystem;

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The shim program `dir` offers, by the names it is tried under; none when
// it offers none.
std::optional<fs::path> shim_source_in(const fs::path& dir) {
  for (const char* name : {"quaverlin-git-shim", "quaverlin_git_shim"}) {
    if (is_file(dir / name)) return dir / name;
  }
  return std::nullopt;
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// A file as it stands: another one, or the same one rewritten, is read again.
using FileState = std::tuple<dev_t, ino_t, off_t, time_t, long>;

}  // namespace

fs::path git_shim_install_folder() { return paths::quaverlin_home_dir() / "shims"; }

std::optional<GitShimPlace> git_shim_place_in(const fs::path& dir) {
  if (is_file(dir / "git")) return GitShimPlace{dir, std::nullopt};
  const auto source = shim_source_in(dir);
  if (!source) return std::nullopt;
  return GitShimPlace{git_shim_install_folder(), *source};
}

// A "git" beside the program may be the real one, as in /usr/bin, so it counts only when it is the
// same file as the shim next to it, directly or through a link.
std::optional<GitShimPlace> own_git_shim_place_in(const fs::path& own) {
  const auto source = shim_source_in(own);
  if (!source) return std::nullopt;
  if (same_file(own / "git", *source)) return GitShimPlace{own, std::nullopt};
  return GitShimPlace{git_shim_install_folder(), *source};
}

std::optional<GitShimPlace> git_shim_place() {
  if (const char* named = std::getenv("QUAVERLIN_GIT_SHIM_DIR");
      named != nullptr && *named != '\0' && text::is_valid_utf8(named)) {
    // A named folder that offers nothing does not end the search.
    if (auto place = git_shim_place_in(named)) return place;
  }
  const auto self = platform::program_path();
  if (!self || !self->has_parent_path()) return std::nullopt;
  if (auto beside = own_git_shim_place_in(self->parent_path())) return beside;
  // A build tree keeps each program in a folder of its own.
  return git_shim_place_in(self->parent_path().parent_path() / "quaverlin_git_shim");
}

bool holds_git_shim(const fs::path& folder) {
  const fs::path git = folder / "git";
  struct stat info {};
  if (::stat(git.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // Nanoseconds are in the key so that a same-size rewrite within one second can still be told
  // apart.
  const FileState state{info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
  static std::mutex mutex;
  static std::map<FileState, bool> known;
  {
    std::lock_guard lock(mutex);
    if (const auto found = known.find(state); found != known.end()) return found->second;
  }
  // Read without the lock, so a slow file holds up no other lookup; two threads may both read it,
  // and the later insert just overwrites.
  const bool shim = git_shim::is_git_shim(git);
  std::lock_guard lock(mutex);
  known.insert_or_assign(state, shim);
  return shim;
}

}  // namespace quaverlin::environment
