#include "environment/kept_repositories.hpp"

#include <sys/stat.h>

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "environment/repository.hpp"

namespace quaverlin::environment {

namespace fs = std::filesystem;

namespace {

// The ".git" entry of a worktree, else the folder itself (a bare
// repository or a .git folder given directly). Links are followed: the
// identity is of what opening the path reaches.
std::optional<KeptRepository::Identity> identity_of(const fs::path& path) {
  struct stat seen {};
  if (::stat((path / ".git").c_str(), &seen) != 0 && ::stat(path.c_str(), &seen) != 0) return std::nullopt;
  auto ns = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; };
  return KeptRepository::Identity{static_cast<unsigned long long>(seen.st_dev),
                                  static_cast<unsigned long long>(seen.st_ino), ns(seen.st_ctim), ns(seen.st_mtim)};
}

struct Waiting {
  fs::path path;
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
    Keep::shared().give_back(Waiting{std::move(path_), identity_, std::move(repo_)});
  } catch (...) {
    // No room to keep it: it is closed here.
  }
}

Result<KeptRepository> take_kept_repository(const fs::path& path) {
  const auto identity = identity_of(path);
  if (identity) {
    if (auto waiting = Keep::shared().take(path)) {
      if (waiting->identity == *identity) {
        return KeptRepository(std::move(waiting->path), waiting->identity, std::move(waiting->repo));
      }
      // Another entry by now: the one kept goes, and the path is opened anew.
    }
  }
  auto opened = open_repository(path);
  if (!opened) return fail(opened.error());
  // A folder whose entry cannot be told is opened for this caller alone.
  if (!identity) return KeptRepository(fs::path(), {}, std::move(*opened));
  return KeptRepository(path, *identity, std::move(*opened));
}

std::size_t kept_repository_count() { return Keep::shared().count(); }

}  // namespace quaverlin::environment
