#include "session_workspace/workspace_files.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "environment/kept_repositories.hpp"
#include "environment/repository.hpp"
#include "environment/worktree_entry.hpp"
#include "files/read_regular_file.hpp"
#include "paths/path_inside.hpp"
#include "semantic_diff/file_diff_reply.hpp"
#include "session_workspace/ignore_rules.hpp"
#include "substrate/gitattributes.hpp"
#include "text/base64.hpp"
#include "text/exact_path.hpp"
#include "text/utf8.hpp"

namespace quaverlin::session_workspace {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSniffLength = 8192;

AppError traversal() { return AppError::invalid_operation("Path traversal rejected"); }

AppError io_error(const fs::path& path, std::string_view what) {
  return AppError::io(fmt::format("{} {}: {}", what, path.string(), std::generic_category().message(errno)));
}

// The last few blobs read as a file's HEAD side, by repository (its
// object store) and id. A diff view asks again and again while its file is
// edited on disk, against the same HEAD: its blob is then not unpacked
// again, which for a long file costs more than reading the disk's side. An
// object's bytes never change under its id, so a kept one is the blob
// itself.
class HeadBlobs {
 public:
  std::shared_ptr<const std::string> find(std::string_view store, const git_oid& id) {
    std::lock_guard lock(mutex_);
    for (const auto& blob : kept_)
      if (blob.store == store && git_oid_equal(&blob.id, &id)) return blob.bytes;
    return nullptr;
  }
  void keep(std::string_view store, const git_oid& id, std::string_view bytes) {
    if (bytes.size() > kMostBytes) return;
    Kept blob{std::string(store), id, std::make_shared<const std::string>(bytes)};
    std::lock_guard lock(mutex_);
    for (const auto& kept : kept_)
      if (kept.store == store && git_oid_equal(&kept.id, &id)) return;
    if (kept_.size() == kMostBlobs) kept_.erase(kept_.begin());
    kept_.push_back(std::move(blob));
  }

 private:
  static constexpr std::size_t kMostBlobs = 8;
  // At most 8 MiB held for good: files of up to a megabyte, the ones read most.
  static constexpr std::size_t kMostBytes = 1024 * 1024;
  struct Kept {
    std::string store;
    git_oid id;
    std::shared_ptr<const std::string> bytes;
  };
  std::mutex mutex_;
  std::vector<Kept> kept_;  // oldest first
};

HeadBlobs& head_blobs() {
  static HeadBlobs blobs;
  return blobs;
}

// The path's bytes, refused when absolute, with "..", or naming the root.
Result<fs::path> checked_relative(std::string_view relative) {
  fs::path rel{text::unescape_path_bytes(relative)};
  if (rel.is_absolute() || rel.has_root_directory()) {
    return fail(AppError::invalid_operation("Absolute paths not allowed"));
  }
  for (const auto& part : rel) {
    if (part == "..") return fail(traversal());
  }
  const fs::path normal = rel.lexically_normal();
  if (normal.empty() || normal == ".") return fail(AppError::invalid_operation("File path is empty"));
  return rel;
}

}  // namespace

Result<fs::path> resolve_workspace_file_path(const fs::path& root, std::string_view relative) {
  auto checked = checked_relative(relative);
  if (!checked) return fail(checked.error());
  const fs::path& rel = *checked;
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) real_root = root.lexically_normal();
  // Links are followed as far as they exist before anything is said about
  // the file: a link to a missing outside file is refused like a link to an
  // existing one.
  auto inside = paths::resolve_inside(real_root, rel);
  if (!inside) return fail(traversal());
  return *inside;
}

std::vector<std::string> collect_workspace_files(const fs::path& root) {
  std::vector<std::string> files;
  IgnoreStack rules(root);
  rules.enter_folder("");
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return files;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    const std::string bytes = path.lexically_relative(root).generic_string();
    const std::string relative = text::lossy_utf8(bytes);
    std::error_code type_ec;
    const bool is_dir = it->is_directory(type_ec) && !it->is_symlink(type_ec);
    if (is_dir) {
      // A folder holding a .git is another repository's work tree: git
      // lists none of its files.
      if (relative == ".git" || rules.ignored(relative, true) ||
          fs::exists(fs::symlink_status(path / ".git", type_ec))) {
        it.disable_recursion_pending();
      } else {
        rules.enter_folder(relative);
      }
      continue;
    }
    if (!it->is_regular_file(type_ec)) continue;
    // A linked worktree's ".git" is a file of its own and is listed.
    if (relative != ".git" && rules.ignored(relative, false)) continue;
    files.push_back(text::escape_path_bytes(bytes));
  }
  std::sort(files.begin(), files.end());
  // What the index tracks is listed whatever the ignore files say, inside
  // an ignored folder or another repository's too, as git lists it.
  const std::size_t walked = files.size();
  if (auto repo = environment::open_repository(root)) {
    git_index* index = nullptr;
    if (git_repository_index(&index, repo->get()) == 0) {
      environment::GitPtr<git_index> owned(index);
      for (std::size_t i = 0, count = git_index_entrycount(index); i < count; ++i) {
        const git_index_entry* entry = git_index_get_byindex(index, i);
        if (entry == nullptr || entry->mode == GIT_FILEMODE_COMMIT) continue;
        std::string path = text::escape_path_bytes(entry->path);
        if (std::binary_search(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(walked), path)) continue;
        std::error_code type_ec;
        if (fs::is_regular_file(root / entry->path, type_ec)) files.push_back(std::move(path));
      }
    }
  }
  git_error_clear();
  if (files.size() > walked) {
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
  }
  return files;
}

Result<WorkspaceFileInfo> workspace_file_info(const fs::path& root, std::string_view relative) {
  auto path = resolve_workspace_file_path(root, relative);
  if (!path) return fail(path.error());
  std::error_code ec;
  if (!fs::exists(*path, ec)) return WorkspaceFileInfo{};
  const auto size = fs::file_size(*path, ec);
  if (ec) return fail(AppError::io(fmt::format("Failed to read metadata of {}: {}", path->string(), ec.message())));
  WorkspaceFileInfo info{size, false};
  if (size == 0) return info;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return fail(io_error(*path, "Failed to open"));
  std::string head(std::min<std::uintmax_t>(size, kSniffLength), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  if (in.bad()) return fail(io_error(*path, "Failed to read"));
  head.resize(static_cast<std::size_t>(in.gcount()));
  info.is_binary = head.find('\0') != std::string::npos;
  return info;
}

Result<std::string> read_workspace_file_content(const fs::path& root, std::string_view relative, bool binary) {
  auto path = resolve_workspace_file_path(root, relative);
  if (!path) return fail(path.error());
  std::error_code ec;
  if (!fs::exists(*path, ec)) return fail(AppError::not_found(fmt::format("File not found: {}", relative)));
  auto bytes = files::read_regular_file(*path, path->string(), files::kLargestFileSent);
  if (!bytes) return fail(bytes.error());
  if (binary) return text::encode_base64(*bytes);
  if (!text::is_valid_utf8(*bytes)) {
    return fail(AppError::io(fmt::format("{} is not valid UTF-8 text", path->string())));
  }
  return std::move(*bytes);
}

std::string FileSides::old_text() const { return text::lossy_utf8(head); }

std::string FileSides::new_text() const { return text::lossy_utf8(disk); }

bool diff_attribute_unset(git_repository* repo, std::string_view relative) {
  const std::string exact = text::unescape_path_bytes(relative);
  const char* value = nullptr;
  if (git_attr_get(&value, repo, GIT_ATTR_CHECK_FILE_THEN_INDEX, exact.c_str(), "diff") != 0) {
    git_error_clear();
    return false;
  }
  return git_attr_value(value) == GIT_ATTR_VALUE_FALSE;
}

environment::GitPtr<git_tree> head_tree_of(git_repository* repo) {
  git_object* tree = nullptr;
  if (git_revparse_single(&tree, repo, "HEAD^{tree}") < 0) {
    git_error_clear();
    return nullptr;
  }
  return environment::GitPtr<git_tree>(reinterpret_cast<git_tree*>(tree));
}

Result<FileSides> read_file_sides(git_repository* repo, git_tree* head, const fs::path& root,
                                  std::string_view relative) {
  FileSides sides;
  // The path as given (its exact form where its bytes are not UTF-8).
  const std::string exact = text::unescape_path_bytes(relative);
  git_tree_entry* entry = nullptr;
  if (head && git_tree_entry_bypath(&entry, head, exact.c_str()) == 0) {
    environment::GitPtr<git_tree_entry> owned(entry);
    const git_oid& id = *git_tree_entry_id(entry);
    const char* common = git_repository_commondir(repo);
    const std::string_view store = common != nullptr ? common : "";
    git_blob* blob = nullptr;
    if (auto kept = head_blobs().find(store, id)) {
      sides.head = *kept;
    } else if (git_blob_lookup(&blob, repo, &id) == 0) {
      environment::GitPtr<git_blob> held(blob);
      sides.head.assign(static_cast<const char*>(git_blob_rawcontent(blob)),
                        static_cast<std::size_t>(git_blob_rawsize(blob)));
      head_blobs().keep(store, id, sides.head);
    }
  }
  git_error_clear();
  // The disk side as git reads it: a link's own text, never what it leads
  // to, and nothing where a folder on the way is a link.
  auto checked = checked_relative(relative);
  if (!checked) return fail(checked.error());
  const fs::path path = root / *checked;
  // As large as a file sent to a client, no more (an agent's data set);
  // a file that cannot be read is said so, never diffed as emptied.
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(path, ec))) {
    const auto size = fs::file_size(path, ec);
    if (!ec && size > files::kLargestFileSent) {
      return fail(AppError::io(fmt::format("{} is larger than {} bytes", path.string(), files::kLargestFileSent)));
    }
  }
  auto bytes = environment::read_worktree_entry(root, exact);
  if (!bytes) return fail(bytes.error());
  if (*bytes) sides.disk = std::move(**bytes);
  if (exact == substrate::kGitattributesPath) {
    // The managed block is the system's: only the project's own lines show.
    sides.head = substrate::without_managed_gitattributes_block(sides.head);
    sides.disk = substrate::without_managed_gitattributes_block(sides.disk);
  }
  return sides;
}

Result<records::JsonText> compute_workspace_file_diff(const fs::path& root, std::string_view relative,
                                                const std::optional<std::string>& mode) {
  Result<FileSides> sides = [&]() -> Result<FileSides> {
    // Kept open from the last diff of this worktree: what its packs
    // unpacked then (a delta's base, most often) is not unpacked again. It
    // goes back before the diff, for the next reader.
    auto repo = environment::take_kept_repository(root);
    if (!repo) return fail(AppError::internal("substrate worktree open failed: " + repo.error().text()));
    return read_file_sides(repo->get(), head_tree_of(repo->get()).get(), root, relative);
  }();
  if (!sides) return fail(sides.error());
  return semantic_diff::file_diff_reply(text::lossy_utf8(text::unescape_path_bytes(relative)), sides->old_text(),
                                        sides->new_text(), mode);
}

}  // namespace quaverlin::session_workspace
