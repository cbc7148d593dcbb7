#pragma once
// The cache of library sources below the data folder: one folder per
// ecosystem, in it one per library, in that one shallow git checkout per
// version, kept within a size budget by removing the versions that changed
// on disk longest ago. (Earlier versions of the program kept no ecosystem
// folder: their checkouts, one level up, are evicted all the same.)

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "library_sources/ecosystems.hpp"

namespace quaverlin::library_sources {

inline constexpr std::uint64_t kCacheBudgetBytes = 2'147'483'648ULL;
// One checkout may take at most half the cache: a larger one is removed
// again rather than evicting everything else.
inline constexpr std::uint64_t kCheckoutLimitBytes = kCacheBudgetBytes / 2;

// A library's or a version's folder name: its bytes percent-encoded as in a
// URL path, and a "." that leads it or follows another "." as "%2E"; "%" for
// the empty name. Distinct names never share a folder, and none is ".",
// "..", hidden or holds "..".
std::string folder_segment(std::string_view name);

// <cache>/<ecosystem>/<library segment>/<version segment>; touches no disk.
std::filesystem::path cache_path(const std::filesystem::path& cache, PackageEcosystem ecosystem,
                                 std::string_view library, std::string_view version);
// The version folder holds a finished checkout. Clones move in only once
// complete and leave only when moved aside; git writes the index last, so
// what a clone cut short in place (as earlier versions cloned) left is no
// checkout either.
bool is_cached(const std::filesystem::path& cache, PackageEcosystem ecosystem, std::string_view library,
               std::string_view version);

// Beside a version folder "<v>" stand, for a while, "<v>..incoming-<random>"
// (its clone in progress) and "<v>..trash-<random>" (its evicted checkout
// being removed): no version segment holds "..", so neither is ever taken
// for a version. Removes those of `version_folder` that its own fetch, which
// holds its lock, left when the program ended early.
void remove_version_leftovers(const std::filesystem::path& version_folder);

// The lock of one version folder within this program, held by its fetch
// while it looks into the cache and clones, and by the eviction while it
// moves the folder aside: an eviction never takes a checkout being made or
// answered.
class VersionFolderLock {
 public:
  enum class Wait { until_free, not_at_all };
  explicit VersionFolderLock(const std::filesystem::path& version_folder, Wait wait = Wait::until_free);
  VersionFolderLock(const VersionFolderLock&) = delete;
  VersionFolderLock& operator=(const VersionFolderLock&) = delete;
  ~VersionFolderLock();
  // False only with Wait::not_at_all, when another holds the folder.
  [[nodiscard]] bool held() const { return lock_.owns_lock(); }

 private:
  std::string key_;
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> lock_;
};

// The total size of the files below `folder`; links are counted, never followed.
std::uint64_t source_tree_size(const std::filesystem::path& folder);

// Removes what fetches cut short left behind, then version folders (those
// of the earlier layout too), oldest change first, until the cache is within
// `budget`; a version whose fetch is running is left alone. Runs one at a
// time within this program: a later one waits, then measures afresh.
// Reports nothing.
void evict_cache(const std::filesystem::path& cache, std::uint64_t budget = kCacheBudgetBytes);

// `git clone --depth 1` of `url` into `destination`, trying each ref
// candidate as the branch to check out (one that starts with '-' names
// none) and then the default branch, under the limits of this thread's
// RemoteDeadline (environment/git_cli_remote.hpp). The error is "Failed to
// run git: {}" or "git clone failed: {}" ("… the remote sent nothing for
// 120 s" when it went silent), or "git clone was stopped: Quaverlin is
// closing" at the guard's stop; a silent remote, one curl gave up waiting
// for (to connect, for the TLS handshake), a stop, a clone that grew past
// `size_limit` or ran out of time ends the attempts at once. A checkout
// larger than `size_limit` is removed and fails too. The clone is made in
// a sibling folder and renamed to `destination` once complete: a failed
// clone leaves no destination, and one cut short by the program's end leaves
// only that sibling.
std::expected<std::filesystem::path, std::string> clone_shallow(const std::vector<std::string>& refs,
                                                                const std::string& url,
                                                                const std::filesystem::path& destination,
                                                                std::uint64_t size_limit = kCheckoutLimitBytes);

}  // namespace quaverlin::library_sources
