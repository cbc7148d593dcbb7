#pragma once
// Index files kept open between captures. Reading a large index is a good
// part of a checkpoint (20,000 entries parsed and hashed for each of the
// capture index and the user's index); a kept index is only read again when
// its file changed on disk since (the library compares its stamp and its
// checksum). Each index is handed to one user at a time: a second capture
// of the same file while the first runs opens its own from disk.

#include <expected>
#include <filesystem>

#include "environment/git_library.hpp"

namespace quaverlin::substrate {

// An index taken from the cache, given back when it goes out of scope once
// `keep` was called (after it was written, or read without change); an index
// left in an unknown state (a failure part-way) is freed instead.
class IndexLease {
 public:
  IndexLease() = default;
  IndexLease(std::filesystem::path path, environment::GitPtr<git_index> index)
      : path_(std::move(path)), index_(std::move(index)) {}
  IndexLease(IndexLease&&) noexcept = default;
  IndexLease& operator=(IndexLease&& other) noexcept;
  IndexLease(const IndexLease&) = delete;
  IndexLease& operator=(const IndexLease&) = delete;
  ~IndexLease();

  [[nodiscard]] git_index* get() const { return index_.get(); }
  explicit operator bool() const { return index_ != nullptr; }
  // What the index holds matches its file: it may serve the next capture.
  void keep() { keep_ = true; }

 private:
  void give_back();
  std::filesystem::path path_;
  environment::GitPtr<git_index> index_;
  bool keep_ = false;
};

// The index file at `path`, up to date with what is on disk: a kept one read
// again only if its file changed, else opened. Fails with the library's code.
std::expected<IndexLease, int> lease_index(const std::filesystem::path& path);

// Forgets every kept index (tests; memory pressure).
void clear_index_cache();

}  // namespace quaverlin::substrate
