#include "library_sources/cache.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "environment/git_cli.hpp"
#include "environment/git_cli_remote.hpp"
#include "environment/git_no_prompt.hpp"
#include "environment/remote_stop.hpp"
#include "http_fetch/url_parts.hpp"
#include "ids/random_ids.hpp"
#include "logging/logger.hpp"

namespace quaverlin::library_sources {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "quaverlin_lib::library_sources::cache";
// A clone that takes longer, however it moves, is abandoned rather than
// holding its tool call (and a blocking worker) forever; so is an ssh remote
// gone silent, which the silence limit does not reach.
constexpr std::chrono::minutes kCloneTimeLimit{10};
// How often a running clone's size is measured against its cap.
constexpr std::chrono::milliseconds kCloneWatchInterval{250};

void remove_quietly(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

constexpr std::string_view kIncoming = "incoming";
constexpr std::string_view kTrash = "trash";

// "<v>..<kind>-<random>" beside the version folder "<v>".
fs::path leftover_sibling(const fs::path& version_folder, std::string_view kind) {
  return version_folder.parent_path() /
         (version_folder.filename().string() + ".." + std::string(kind) + "-" + ids::random_alnum_id(12));
}

// The version folder a leftover belongs to: its name up to the last "..",
// which only the leftover's own suffix holds.
std::optional<fs::path> leftover_owner(const fs::path& entry) {
  const std::string name = entry.filename().string();
  const auto at = name.rfind("..");
  if (at == std::string::npos || at == 0) return std::nullopt;
  return entry.parent_path() / name.substr(0, at);
}

// Below the cache: <ecosystem>/<library>/<version>.
constexpr int kVersionDepth = 3;

struct EvictionCandidate {
  fs::path folder;
  int depth;  // below the cache
  bool leftover;
  fs::file_time_type modified;
  std::uint64_t size;
};

// The folders below `folder` (itself `depth` - 1 levels below the cache)
// that an eviction may take: the version folders and what fetches left
// beside them. The earlier layout kept each version, a checkout, one level
// up: a folder holding ".git" there is one (no version segment is ".git").
void collect_versions(const fs::path& folder, int depth, std::vector<EvictionCandidate>& out) {
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!entries->is_directory(entry_ec) || entry_ec) continue;
    const auto& path = entries->path();
    const bool leftover = depth > 1 && leftover_owner(path).has_value();
    const bool version = depth == kVersionDepth || leftover ||
                         (depth > 1 && fs::exists(fs::symlink_status(path / ".git", entry_ec)));
    if (!version) {
      if (depth < kVersionDepth) collect_versions(path, depth + 1, out);
      continue;
    }
    const auto modified = entries->last_write_time(entry_ec);
    if (entry_ec) continue;
    out.push_back({path, depth, leftover, modified, source_tree_size(path)});
  }
}

// An empty folder of this clone's own, made anew for each attempt (git
// clones into an empty folder as into a new one). The library folder may
// have just been removed by an eviction that found it empty: made again.
std::expected<void, std::string> fresh_folder(const fs::path& folder) {
  remove_quietly(folder);
  std::error_code ec;
  for (int tries = 0; tries < 3; ++tries) {
    fs::create_directories(folder.parent_path(), ec);
    if (!ec && fs::create_directory(folder, ec)) return {};
  }
  if (!ec) ec = std::make_error_code(std::errc::file_exists);
  return std::unexpected(fmt::format("git clone failed: could not make the folder {}: {}", folder.string(),
                                     ec.message()));
}

struct FolderLocks {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<std::mutex>> locks;
};

FolderLocks& folder_locks() {
  static FolderLocks locks;
  return locks;
}

std::string lock_key(const fs::path& folder) {
  std::error_code ec;
  const auto absolute = fs::absolute(folder, ec);
  return (ec ? folder : absolute).lexically_normal().string();
}

}  // namespace

VersionFolderLock::VersionFolderLock(const fs::path& version_folder, Wait wait) : key_(lock_key(version_folder)) {
  {
    auto& locks = folder_locks();
    std::lock_guard guard(locks.mutex);
    auto& slot = locks.locks[key_];
    mutex_ = slot.lock();
    if (!mutex_) {
      mutex_ = std::make_shared<std::mutex>();
      slot = mutex_;
    }
  }
  lock_ = wait == Wait::until_free ? std::unique_lock(*mutex_) : std::unique_lock(*mutex_, std::try_to_lock);
}

VersionFolderLock::~VersionFolderLock() {
  if (lock_.owns_lock()) lock_.unlock();
  lock_ = {};
  mutex_.reset();
  // The entry goes once nobody holds or waits for the folder.
  auto& locks = folder_locks();
  std::lock_guard guard(locks.mutex);
  if (auto it = locks.locks.find(key_); it != locks.locks.end() && it->second.expired()) locks.locks.erase(it);
}

void remove_version_leftovers(const fs::path& version_folder) {
  std::error_code ec;
  fs::directory_iterator it(version_folder.parent_path(), ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (leftover_owner(it->path()) == version_folder) remove_quietly(it->path());
  }
}

std::string folder_segment(std::string_view name) {
  if (name.empty()) return "%";
  const std::string encoded = http_fetch::percent_encode(name);
  std::string out;
  out.reserve(encoded.size());
  for (const char c : encoded) {
    if (c == '.' && (out.empty() || out.back() == '.')) {
      out += "%2E";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

fs::path cache_path(const fs::path& cache, PackageEcosystem ecosystem, std::string_view library,
                    std::string_view version) {
  return cache / ecosystem_name(ecosystem) / folder_segment(library) / folder_segment(version);
}

bool is_cached(const fs::path& cache, PackageEcosystem ecosystem, std::string_view library,
               std::string_view version) {
  const auto folder = cache_path(cache, ecosystem, library, version);
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(folder, ec)) &&
         fs::is_regular_file(fs::symlink_status(folder / ".git" / "index", ec));
}

std::uint64_t source_tree_size(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    const auto status = it->symlink_status(entry_ec);
    if (entry_ec) continue;
    if (fs::is_directory(status)) {
      total += source_tree_size(it->path());
    } else if (fs::is_regular_file(status)) {
      const auto size = it->file_size(entry_ec);
      if (!entry_ec) total += size;
    } else if (fs::is_symlink(status)) {
      // The link's own size: the length of the text it holds.
      const auto target = fs::read_symlink(it->path(), entry_ec);
      if (!entry_ec) total += target.native().size();
    }
  }
  return total;
}

void evict_cache(const fs::path& cache, std::uint64_t budget) {
  // Each fresh clone starts an eviction: runs take turns, so that each
  // measures the cache as the one before left it, and two never remove
  // what one of them alone needed to.
  static std::mutex one_run;
  const std::lock_guard turn(one_run);
  std::error_code ec;
  (void)fs::status(cache, ec);
  if (ec) return;
  const std::uint64_t total = source_tree_size(cache);
  if (total <= budget) return;

  std::vector<EvictionCandidate> candidates;
  collect_versions(cache, 1, candidates);
  // Leftovers first: they are no one's source.
  std::ranges::stable_sort(candidates, [](const EvictionCandidate& a, const EvictionCandidate& b) {
    if (a.leftover != b.leftover) return a.leftover;
    return a.modified < b.modified;
  });
  std::uint64_t excess = total - budget;
  auto log = logging::logger(kLogTarget);
  for (const auto& candidate : candidates) {
    if (excess == 0) break;
    fs::path removing = candidate.folder;
    {
      const VersionFolderLock lock(candidate.leftover ? *leftover_owner(candidate.folder) : candidate.folder,
                                   VersionFolderLock::Wait::not_at_all);
      // A fetch of this version is running: its checkout, or the clone it is
      // making, stays.
      if (!lock.held()) continue;
      if (!candidate.leftover) {
        log->info("Library source cache: evicting {}", candidate.folder.string());
        // Moved aside at once, so that no fetch finds it half removed.
        removing = leftover_sibling(candidate.folder, kTrash);
        std::error_code moved;
        fs::rename(candidate.folder, removing, moved);
        // Already gone (another program's eviction took it): its bytes are
        // freed all the same.
        if (moved && moved != std::errc::no_such_file_or_directory) continue;
        if (moved) removing.clear();
      }
    }
    std::error_code removal;
    if (!removing.empty()) fs::remove_all(removing, removal);
    if (removal) continue;
    excess = candidate.size >= excess ? 0 : excess - candidate.size;
    // The folders it stood in go too once empty, never the cache itself.
    auto parent = candidate.folder.parent_path();
    for (int up = 1; up < candidate.depth; ++up, parent = parent.parent_path()) {
      std::error_code ignored;
      if (!fs::remove(parent, ignored)) break;
    }
  }
}

std::expected<fs::path, std::string> clone_shallow(const std::vector<std::string>& refs, const std::string& url,
                                                   const fs::path& destination, std::uint64_t size_limit) {
  // Made beside the destination, on its file system, so that the finished
  // checkout moves in at once.
  const fs::path incoming = leftover_sibling(destination, kIncoming);
  environment::RemoteGitLimits limits;
  auto said = [](const platform::ProcessOutput& out) {
    return environment::git_output_text(environment::remote_git_said(out.stderr_text));
  };
  auto clone = [&](const std::optional<std::string>& ref) -> std::expected<platform::ProcessOutput, std::string> {
    if (auto made = fresh_folder(incoming); !made) return std::unexpected(std::move(made.error()));
    environment::GitRun run;
    // Links in a library's tree are checked out as plain files: an agent
    // reading the checkout must never be led to files outside it. No
    // credentials either, neither asked for nor taken from the user's
    // credential helpers (an empty helper, read last, clears the list): the
    // address comes from package metadata, and every project's agents read
    // the cache, so a private repository fails at once.
    // Progress keeps a server that builds its pack talking
    // (git_cli_remote.hpp).
    run.args = {"-c", "core.symlinks=false", "-c", "credential.helper=", "clone", "--progress", "--depth", "1"};
    // One argument, so that no ref is read as an option of its own.
    if (ref) run.args.push_back("--branch=" + *ref);
    run.args.insert(run.args.end(), {"--end-of-options", url, incoming.string()});
    run.env = environment::no_prompt_git_env();
    run.timeout = kCloneTimeLimit;
    // The transfer lands in the folder as it arrives: a repository far
    // larger than a library may be is stopped while it comes, not once it
    // has filled the disk.
    auto measure_at = std::chrono::steady_clock::now() + kCloneWatchInterval;
    run.keep_running = [&] {
      const auto now = std::chrono::steady_clock::now();
      if (now < measure_at) return true;
      measure_at = now + kCloneWatchInterval;
      return source_tree_size(incoming) <= size_limit;
    };
    limits = environment::limit_remote_git_run(run, url);
    auto out = environment::run_git(run);
    if (!out) return std::unexpected("Failed to run git: " + out.error().text());
    return std::move(*out);
  };
  // The end of an attempt that no other ref could mend: the remote went
  // silent or never answered, the program stops, the clone grew too large
  // or took too long.
  auto cut = [&](const platform::ProcessOutput& out) -> std::optional<std::string> {
    switch (environment::remote_git_end(out, limits)) {
      case environment::RemoteGitEnd::silent:
        return "git clone failed: " + environment::remote_silence_text(limits);
      case environment::RemoteGitEnd::timed_out:
        return "git clone failed: " + said(out);
      case environment::RemoteGitEnd::stopped:
        return "git clone was stopped: " + std::string(environment::closing_reason());
      case environment::RemoteGitEnd::other:
        break;
    }
    if (out.stopped) {
      return fmt::format(
          "git clone failed: the clone grew past the {} bytes one library may take in the cache and was stopped",
          size_limit);
    }
    if (out.timed_out) {
      return std::string("git clone failed: it did not finish in time");
    }
    return std::nullopt;
  };
  auto into_place = [&]() -> std::expected<fs::path, std::string> {
    if (const auto size = source_tree_size(incoming); size > size_limit) {
      remove_quietly(incoming);
      return std::unexpected(fmt::format("git clone failed: the checkout holds {} bytes, more than the {} bytes one "
                                         "library may take in the cache",
                                         size, size_limit));
    }
    std::error_code ec;
    fs::rename(incoming, destination, ec);
    if (ec) {
      remove_quietly(incoming);
      return std::unexpected(
          fmt::format("git clone failed: could not move the checkout to {}: {}", destination.string(), ec.message()));
    }
    return destination;
  };
  for (const auto& ref : refs) {
    // No branch or tag name starts with '-'.
    if (ref.starts_with('-')) continue;
    auto attempt = clone(ref);
    if (attempt && attempt->success()) return into_place();
    remove_quietly(incoming);
    if (!attempt) continue;
    if (auto ended = cut(*attempt)) return std::unexpected(std::move(*ended));
  }
  auto last = clone(std::nullopt);
  if (last && last->success()) return into_place();
  remove_quietly(incoming);
  if (!last) return std::unexpected(std::move(last.error()));
  if (auto ended = cut(*last)) return std::unexpected(std::move(*ended));
  return std::unexpected("git clone failed: " + said(*last));
}

}  // namespace quaverlin::library_sources
