#pragma once
// Answers kept while the files they were read from stay as they were, each
// checked by the stamps (file_stamp.hpp, ctime included: setting a file's
// time back shows) its paths had when it was read. A path that changed
// within the second before the read is not trusted to show a later change
// in its stamp (a change within the same tick of the clock may not move
// it), so such an answer is not kept at all. The cache is bounded: the
// answer asked for (or kept) longest ago gives way to a new one.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "files/file_stamp.hpp"

namespace quaverlin::files {

// A path whose stamp tells whether a kept answer still holds.
struct WatchedPath {
  std::filesystem::path path;
  // A file the answer was read from: its absence when the answer is kept
  // means it went meanwhile, and the answer is not kept.
  bool must_exist = false;
  // A folder whose entries the answer was read from: compared by its times
  // too (an entry made or removed in it moves them), not by what it is alone.
  bool by_times = false;
};

// The paths an answer was read from and the stamps they had.
struct StampedPaths {
  std::vector<WatchedPath> paths;
  std::vector<FileStamp> stamps;
};

// The stamp of `path` as a kept answer compares it: a folder counts by what
// it is (its inode), not by its times, which move with every file written
// in it; unless it is watched `by_times`.
FileStamp compared_stamp_of(const std::filesystem::path& path, bool by_times = false);

// The stamps `watched` have now; none when one of them moved since a second
// before `read_from` (when the answer started to be read) or a path that
// must exist is missing: such an answer is not to be kept.
std::optional<StampedPaths> settled_stamps(const std::vector<WatchedPath>& watched,
                                           std::chrono::system_clock::time_point read_from);

// Whether every path still has the stamp it had.
bool still_stamped(const StampedPaths& stamped);

// Whether none of `paths` (a folder by its times too: a file written in it
// moves them) moved since a second before `read_from`.
bool unchanged_since(const std::vector<std::filesystem::path>& paths,
                     std::chrono::system_clock::time_point read_from);

template <typename Value>
class StampCache {
 public:
  struct Entry {
    StampedPaths stamped;
    Value value;
  };

  explicit StampCache(std::size_t capacity) : capacity_(capacity) {}

  // What is kept under `key`, whether or not its paths kept their stamps
  // (a caller may reuse part of an answer whose stamps alone moved). Asking
  // for it keeps it longer when the cache is full.
  std::shared_ptr<const Entry> find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto found = kept_.find(key);
    if (found == kept_.end()) return nullptr;
    found->second.order = ++order_;
    return found->second.entry;
  }

  // What is kept under `key` while every path keeps its stamp.
  std::shared_ptr<const Entry> find_current(const std::string& key) const {
    auto entry = find(key);
    return entry && still_stamped(entry->stamped) ? entry : nullptr;
  }

  void keep(std::string key, StampedPaths stamped, Value value) {
    std::lock_guard lock(mutex_);
    auto entry = std::make_shared<const Entry>(Entry{std::move(stamped), std::move(value)});
    if (!kept_.contains(key) && kept_.size() >= capacity_) {
      kept_.erase(std::ranges::min_element(kept_, {}, [](const auto& item) { return item.second.order; }));
    }
    kept_.insert_or_assign(std::move(key), Slot{std::move(entry), ++order_});
  }

  void forget(const std::string& key) {
    std::lock_guard lock(mutex_);
    kept_.erase(key);
  }

  void clear() {
    std::lock_guard lock(mutex_);
    kept_.clear();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return kept_.size();
  }

 private:
  struct Slot {
    std::shared_ptr<const Entry> entry;
    std::uint64_t order = 0;  // when last kept or asked for
  };
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  mutable std::uint64_t order_ = 0;
  mutable std::unordered_map<std::string, Slot> kept_;
};

}  // namespace quaverlin::files
