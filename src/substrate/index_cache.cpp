/*
 * Keeps up to eight opened git indexes in memory for reuse by path. lease_index takes an entry out
 * of the shared list, so no two leases hold the same index; a lease with keep_ set puts it back at
 * the front when it ends, pushing out the one at the back.
 */
#include "substrate/index_cache.hpp"

#include <list>
#include <mutex>
#include <utility>

namespace quaverlin::substrate {
namespace {

// A handful of sessions work at once; each kept index of 20,000 entries
// holds a few megabytes.
constexpr std::size_t kKept = 8;

struct Cache {
  std::mutex mutex;
  // Most recently given back first.
  std::list<std::pair<std::filesystem::path, environment::GitPtr<git_index>>> entries;
};

Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace

IndexLease& IndexLease::operator=(IndexLease&& other) noexcept {
  if (this != &other) {
    give_back();
    path_ = std::move(other.path_);
    index_ = std::move(other.index_);
    keep_ = std::exchange(other.keep_, false);
  }
  return *this;
}

IndexLease::~IndexLease() { give_back(); }

void IndexLease::give_back() {
  if (!index_ || !keep_) {
    index_.reset();
    return;
  }
  auto& c = cache();
  // Declared before the lock, so it is destroyed after the mutex is released: freeing a large
  // index holds up no other lease.
  environment::GitPtr<git_index> dropped;
  std::lock_guard lock(c.mutex);
  c.entries.emplace_front(std::move(path_), std::move(index_));
  if (c.entries.size() > kKept) {
    dropped = std::move(c.entries.back().second);
    c.entries.pop_back();
  }
  keep_ = false;
}

std::expected<IndexLease, int> lease_index(const std::filesystem::path& path) {
  environment::GitPtr<git_index> kept;
  {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    // Overlapping leases of one path can leave two entries for it; the one given back last is
    // found first.
    for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
      if (it->first == path) {
        kept = std::move(it->second);
        c.entries.erase(it);
        break;
      }
    }
  }
  std::error_code ec;
  // With the file gone, an unforced read would leave the old entries in place, so the index is
  // opened afresh.
  if (kept && !std::filesystem::exists(path, ec)) kept.reset();
  if (kept) {
    // Read again only when the file changed since it was kept.
    if (git_index_read(kept.get(), 0) == 0) return IndexLease(path, std::move(kept));
    kept.reset();
  }
  git_index* raw = nullptr;
  if (int rc = git_index_open(&raw, path.c_str()); rc != 0) return std::unexpected(rc);
  return IndexLease(path, environment::GitPtr<git_index>(raw));
}

void clear_index_cache() {
  std::list<std::pair<std::filesystem::path, environment::GitPtr<git_index>>> dropped;
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  dropped.swap(c.entries);
}

}  // namespace quaverlin::substrate
