#include "environment/kept_repositories.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "environment/repository.hpp"
#include "files/read_file.hpp"

namespace quaverlin::environment {

namespace fs = std::filesystem;

namespace {

// A ".git" file holds one "gitdir:" line; one larger than this is not told
// from another, and its repository is not kept.
constexpr std::size_t kMostEntryTextBytes = 4096;

std::optional<KeptRepository::Stamp> stamp_of(const fs::path& path, bool* regular = nullptr) {
  struct stat seen {};
  if (::stat(path.c_str(), &seen) != 0) return std::nullopt;
  if (regular != nullptr) *regular = S_ISREG(seen.st_mode);
  auto ns = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; };
  return KeptRepository::Stamp{static_cast<unsigned long long>(seen.st_dev),
                               static_cast<unsigned long long>(seen.st_ino), ns(seen.st_ctim), ns(seen.st_mtim)};
}

// The ".git" entry of a worktree, else the folder itself (a bare
// repository or a .git folder given directly), into `into`; false when it
// cannot be told. Links are followed: the identity is of what opening the
// path reaches.
bool read_entry(const fs::path& path, KeptRepository::Identity& into) {
  bool regular = false;
  auto entry = stamp_of(path / ".git", &regular);
  if (!entry && errno == ENOENT) entry = stamp_of(path);
  if (!entry) return false;
  into.entry = *entry;
  into.entry_text.clear();
  if (!regular) return true;
  auto text = files::read_file(path / ".git", kMostEntryTextBytes);
  if (!text) return false;
  into.entry_text = std::move(*text);
  return true;
}

bool read_packs(const fs::path& packs, KeptRepository::Identity& into) {
  auto stamp = stamp_of(packs);
  if (!stamp) return false;
  into.packs = *stamp;
  return true;
}

// Where the repository keeps its packs: objects/pack of its common folder
// (the main repository's, for a linked worktree).
fs::path packs_folder_of(git_repository* repo) {
  return fs::path(std::string(git_text(git_repository_commondir(repo)))) / "objects" / "pack";
}

struct Waiting {
  fs::path path;
  fs::path packs;
  KeptRepository::Identity identity;
  Repository repo;
};

class Keep {
 public:
  static Keep& shared() {
    // Never destroyed: a repository given back at exit finds it still there,
    // and nothing is freed after the git library has shut down.
    static Keep* keep = new Keep;
    return *keep;
  }

  // The one waiting for `path`, taken out of the keep.
  std::optional<Waiting> take(const fs::path& path) {
    std::lock_guard lock(mutex_);
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (it->path != path) continue;
      Waiting found = std::move(*it);
      waiting_.erase(it);
      return found;
    }
    return std::nullopt;
  }

  void give_back(Waiting back) {
    std::optional<Waiting> dropped;
    {
      std::lock_guard lock(mutex_);
      // One per path: the one given back last is the warmest.
      for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (it->path != back.path) continue;
        dropped = std::move(*it);
        waiting_.erase(it);
        break;
      }
      waiting_.push_front(std::move(back));
      if (!dropped && waiting_.size() > kMostKeptRepositories) {
        dropped = std::move(waiting_.back());
        waiting_.pop_back();
      }
    }
    // Freed outside the lock: closing a repository closes its packs.
  }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return waiting_.size();
  }

 private:
  std::mutex mutex_;
  std::deque<Waiting> waiting_;
};

}  // namespace

KeptRepository::~KeptRepository() {
  // One opened for a folder whose entry could not be told is not kept.
  if (!repo_ || path_.empty()) return;
  try {
    Keep::shared().give_back(Waiting{std::move(path_), std::move(packs_), std::move(identity_), std::move(repo_)});
  } catch (...) {
    // No room to keep it: it is closed here.
  }
}

Result<KeptRepository> take_kept_repository(const fs::path& path) {
  KeptRepository::Identity now;
  const bool told = read_entry(path, now);
  {
    // Taken out whatever it is now: kept again only while it still matches.
    // One that no longer does is freed here, which closes the packs it holds
    // (a repack or gc deletes the ones it replaces; a deleted folder all).
    auto waiting = Keep::shared().take(path);
    if (told && waiting && read_packs(waiting->packs, now) && now == waiting->identity) {
      return KeptRepository(std::move(waiting->path), std::move(waiting->packs), std::move(waiting->identity),
                            std::move(waiting->repo));
    }
  }
  auto opened = open_repository(path);
  if (!opened) return fail(opened.error());
  // Looked at once opened: packs are read on the first lookup, so any pack
  // this repository comes to hold was there when this was looked at or
  // changes the stamp.
  auto packs = packs_folder_of(opened->get());
  // A repository whose entries cannot be told is opened for this caller alone.
  if (!told || !read_packs(packs, now)) return KeptRepository(fs::path(), fs::path(), {}, std::move(*opened));
  return KeptRepository(path, std::move(packs), std::move(now), std::move(*opened));
}

std::size_t kept_repository_count() { return Keep::shared().count(); }

}  // namespace quaverlin::environment
