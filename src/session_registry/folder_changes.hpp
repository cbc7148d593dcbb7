#pragma once
// Whether anything changed in a set of folders since a moment: one inotify
// descriptor for the program, read without blocking by whoever asks, so that
// a change made before the question (a ref deleted by `git update-ref -d`
// that has returned) is always seen by it, with no thread in between.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <unordered_map>

namespace quaverlin::session_registry {

class FolderChanges {
 public:
  FolderChanges();
  // At most `grouped_budget` folders watched for groups.
  explicit FolderChanges(std::size_t grouped_budget);
  ~FolderChanges();
  FolderChanges(const FolderChanges&) = delete;
  FolderChanges& operator=(const FolderChanges&) = delete;

  // Watches the folder of each file (or, while that folder is missing, the
  // nearest folder above it that exists, whose change shows its creation).
  // False when a folder could not be watched or a file is a link (whose
  // target may change elsewhere): then nothing may be concluded from
  // `generation` for these files.
  // With a `group` (not 0), the folders' changes are also counted apart
  // under it (a folder is in the newest group it was watched for). Once
  // grouped folders hold their share of the user's watches, a grouped watch
  // is refused.
  [[nodiscard]] bool watch(std::span<const std::filesystem::path> files, std::uint64_t group = 0);

  // A count that moves on with every change seen in a watched folder (and
  // when the kernel dropped changes); events already queued are counted.
  [[nodiscard]] std::uint64_t generation();

  // The same for the folders of one group (never 0): it moves on with a
  // change in one of them and whenever the kernel dropped changes. 0 once no
  // folder is watched for the group any more (each went to a newer group, or
  // went away): nothing may be concluded from it then.
  [[nodiscard]] std::uint64_t generation(std::uint64_t group);

  // How many groups still have a folder watched for them: a group is
  // forgotten with its last folder.
  [[nodiscard]] std::size_t watched_groups();

 private:
  struct Group {
    std::uint64_t changes = 0;
    std::size_t folders = 0;
  };
  void read_events();
  // One folder of `group` is no longer watched for it.
  void leave(std::uint64_t group);

  std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t generation_ = 1;
  std::uint64_t dropped_ = 0;
  std::size_t grouped_budget_ = 0;
  std::unordered_map<int, std::uint64_t> groups_;  // a watched folder's group
  std::unordered_map<std::uint64_t, Group> group_changes_;
};

// The program's one watch.
FolderChanges& folder_changes();

// Whether an answer read from files still holds, without a look at them
// while the watch's count (of `group`; 0 for every folder) has not moved
// since `unchanged_since`, which the caller keeps beside the answer (0 at
// first). Else `as_stamped()` tells, and when `watch` the folders of
// `files()` are watched first and the count read before the look, so that
// a change after the look moves the count past the one kept.
template <class Files, class AsStamped>
bool holds_unless_changed(FolderChanges& changes, std::uint64_t group, std::uint64_t& unchanged_since, bool watch,
                          Files&& files, AsStamped&& as_stamped) {
  auto count = [&] { return group == 0 ? changes.generation() : changes.generation(group); };
  if (unchanged_since != 0 && count() == unchanged_since) return true;
  if (!watch) return as_stamped();
  const bool watchable = changes.watch(files(), group);
  const std::uint64_t now = count();
  if (!as_stamped()) return false;
  unchanged_since = watchable ? now : 0;
  return true;
}

}  // namespace quaverlin::session_registry
