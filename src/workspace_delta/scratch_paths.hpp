#pragma once
// Paths of a workspace delta inside the folder it is applied to. A delta
// comes from stored legacy data, so its paths are outside input: only plain
// relative paths are taken, and every step below the folder opens folders
// without following links, so that neither a path nor a link planted in the
// folder leads a write or a removal out of it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "platform/unique_fd.hpp"

namespace quaverlin::workspace_delta {

// The components of a relative path ('/' separators; empty and "." parts
// dropped). Refused with the internal kind, naming the path: an absolute
// path, a drive prefix ("C:"), a ".." component, a NUL byte, nothing left.
Result<std::vector<std::string>> split_delta_path(std::string_view path);

// The folders from `root` down to the parent of the last component, each
// opened without following a link. `create` makes missing ones. A link or a
// non-folder on the way is refused (internal kind); with `create` off a
// missing folder ends the chain early (`complete` false).
struct FolderChain {
  std::vector<platform::UniqueFd> folders;  // folders[0] is the root
  bool complete = false;
};
Result<FolderChain> open_folder_chain(const std::filesystem::path& root, const std::vector<std::string>& parts,
                                      bool create, std::string_view shown_path);

// The target text of the link `name` in `folder`, whatever its length
// (`size_hint`: the size lstat gave). An io error names `shown_path`.
Result<std::string> read_link_target(int folder, const char* name, std::size_t size_hint, std::string_view shown_path);

// What `name` in `folder` is, looked at without following a link.
enum class EntryKind { missing, file, link, folder, other };
EntryKind entry_kind_at(int folder, const std::string& name);

}  // namespace quaverlin::workspace_delta
