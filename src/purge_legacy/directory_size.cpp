/*
 * Totals file sizes below a folder by walking it with an explicit stack of folders still to list.
 */
#include "purge_legacy/directory_size.hpp"

#include <sys/stat.h>

#include <system_error>
#include <vector>

namespace quaverlin::purge_legacy {

std::uint64_t directory_size(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::uint64_t total = 0;
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    const fs::path next = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(next, ec);
    // A listing error ends this folder only; what was already added stays in the total.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      struct stat st {};
      // lstat describes a link itself, so a link back to a parent folder cannot make the walk
      // loop. An entry that vanished since the listing is skipped.
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(it->path());
      } else {
        total += static_cast<std::uint64_t>(st.st_size);
      }
    }
  }
  return total;
}

}  // namespace quaverlin::purge_legacy
