/*
 * Records the stamps of the paths an answer was read from and later compares them with fresh ones
 * to tell whether the answer still holds. Both sides go through compared_stamp_of with the same
 * by_times flag, so a folder is reduced in the same way both times. A stat that fails gives a
 * default stamp, not an error.
 */
#include "files/stamp_cache.hpp"

namespace quaverlin::files {

namespace fs = std::filesystem;

FileStamp compared_stamp_of(const fs::path& path, bool by_times) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  // The zeros keep a folder's stamp equal while files are written in it; another inode at the path
  // still shows.
  if (S_ISDIR(st.st_mode) && !by_times) return {true, st.st_ino, 0, 0, 0};
  return stamp_of(st);
}

std::optional<StampedPaths> settled_stamps(const std::vector<WatchedPath>& watched,
                                           std::chrono::system_clock::time_point read_from) {
  const auto before = settled_before(read_from);
  StampedPaths out;
  out.paths.reserve(watched.size());
  out.stamps.reserve(watched.size());
  for (const auto& item : watched) {
    // A folder's times are not compared (unless by_times), so they need not
    // have settled.
    const FileStamp stamp = compared_stamp_of(item.path, item.by_times);
    // One path that fails drops the whole set, so paths and stamps keep matching indexes, which
    // still_stamped relies on.
    if ((item.must_exist && !stamp.exists) || !settled(stamp, before)) return std::nullopt;
    out.paths.push_back(item);
    out.stamps.push_back(stamp);
  }
  return out;
}

bool still_stamped(const StampedPaths& stamped) {
  for (std::size_t i = 0; i < stamped.paths.size(); ++i) {
    if (compared_stamp_of(stamped.paths[i].path, stamped.paths[i].by_times) != stamped.stamps[i]) return false;
  }
  return true;
}

bool unchanged_since(const std::vector<fs::path>& paths, std::chrono::system_clock::time_point read_from) {
  const auto before = settled_before(read_from);
  return std::ranges::all_of(paths, [before](const fs::path& path) { return settled(stamp_of(path), before); });
}

}  // namespace quaverlin::files
