#pragma once
// A work-tree path as git would record it from the disk: its mode and blob
// id, the path itself looked at and never a link's target.
#include <expected>
#include <filesystem>
#include <optional>

#include "environment/git_library.hpp"

namespace quaverlin::environment {

struct DiskEntry {
  git_filemode_t mode = GIT_FILEMODE_BLOB;  // GIT_FILEMODE_BLOB, _BLOB_EXECUTABLE or _LINK
  git_oid id{};                             // the blob of the file's bytes or of the link's target text
};

// Why a path that holds something has no blob.
enum class NoDiskBlob { folder, other_kind, unreadable };

// The entry at `path`: a regular file's bytes as they are (no filter, no
// line-ending conversion: what `git hash-object --no-filters` gives),
// streamed however large the file, with 100755 when its owner may run it; a
// link's own target text with 120000. None when nothing is there. The last
// component is never followed, not even when a link is swapped in between
// the look and the read; the folders on the way are the caller's to trust.
std::expected<std::optional<DiskEntry>, NoDiskBlob> disk_entry(const std::filesystem::path& path);

// The blob id of the bytes of the regular file open at `fd`, hashed as they
// stream from the file's start (the descriptor's own offset is left as it
// is); the library's error when it cannot be read.
Result<git_oid> open_file_blob_id(int fd);

}  // namespace quaverlin::environment
