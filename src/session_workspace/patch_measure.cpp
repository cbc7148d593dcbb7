/*
 * Weighs a file's patch before its contents are loaded: the HEAD side and the disk side are sized
 * separately, then added up with a fixed allowance.
 */
#include "session_workspace/patch_measure.hpp"

#include <sys/stat.h>

#include <string>

#include "environment/repository.hpp"
#include "session_workspace/workspace_files.hpp"

namespace quaverlin::session_workspace {

namespace {

// What a file's patch holds besides its lines: its header, a hunk header.
constexpr std::uint64_t kPatchHeaderBytes = 256;

}  // namespace

Result<PatchSides> measure_patch_sides(git_repository* repo, git_tree* head, const std::filesystem::path& root,
                                       std::string_view exact, std::optional<std::string_view> head_exact) {
  PatchSides sides;
  auto head_size = environment::tree_blob_size(repo, head, head_exact.value_or(exact));
  if (!head_size) return fail(head_size.error());
  sides.head = *head_size;
  struct stat st {};
  const std::string path = (root / exact).string();
  // lstat does not follow links. A failed call, a folder or a device leaves the disk side at 0
  // without an error, so a deleted file measures like an empty one.
  if (::lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
    sides.disk = static_cast<std::uint64_t>(st.st_size);
  }
  return sides;
}

std::uint64_t patch_bytes_bound(const PatchSides& sides, std::string_view path) {
  // A 10-byte path with 1000 bytes in HEAD and 1200 on disk gives 256 + 20 + 1000 + 1200 = 2476.
  return kPatchHeaderBytes + 2 * path.size() + sides.head + sides.disk;
}

}  // namespace quaverlin::session_workspace
