#pragma once
// Whether anything changed in a set of folders since a moment: one inotify
// descriptor for the program, read without blocking by whoever asks, so that
// a change made before the question (a ref deleted by `git update-ref -d`
// that has returned) is always seen by it, with no thread in between.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>

namespace quaverlin::session_registry {

class FolderChanges {
 public:
  FolderChanges();
  ~FolderChanges();
  FolderChanges(const FolderChanges&) = delete;
  FolderChanges& operator=(const FolderChanges&) = delete;

  // Watches the folder of each file (or, while that folder is missing, the
  // nearest folder above it that exists, whose change shows its creation).
  // False when a folder could not be watched or a file is a link (whose
  // target may change elsewhere): then nothing may be concluded from
  // `generation` for these files.
  [[nodiscard]] bool watch(std::span<const std::filesystem::path> files);

  // A count that moves on with every change seen in a watched folder (and
  // when the kernel dropped changes); events already queued are counted.
  [[nodiscard]] std::uint64_t generation();

 private:
  std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t generation_ = 1;
};

// The program's one watch.
FolderChanges& folder_changes();

}  // namespace quaverlin::session_registry
