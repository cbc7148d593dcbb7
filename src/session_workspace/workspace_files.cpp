#include "session_workspace/workspace_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "environment/binary_content.hpp"
#include "environment/kept_repositories.hpp"
#include "environment/repository.hpp"
#include "environment/stored_form.hpp"
#include "files/read_regular_file.hpp"
#include "json/write.hpp"
#include "paths/path_inside.hpp"
#include "semantic_diff/file_diff_reply.hpp"
#include "session_workspace/ignore_rules.hpp"
#include "session_workspace/worktree_walk.hpp"
#include "substrate/gitattributes.hpp"
#include "substrate/workspace/workspace_status.hpp"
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

// A submodule's side as git shows it.
// The entry at `exact` in `tree`; none for no tree or no such path.
Result<environment::GitPtr<git_tree_entry>> tree_entry_at(git_tree* tree, const std::string& exact) {
  if (tree == nullptr) return environment::GitPtr<git_tree_entry>{};
  git_tree_entry* entry = nullptr;
  if (int rc = git_tree_entry_bypath(&entry, tree, exact.c_str()); rc != 0) {
    if (rc != GIT_ENOTFOUND) {
      return fail(environment::git_step_error(fmt::format("Failed to find {}", text::lossy_utf8(exact)), rc));
    }
    git_error_clear();
    return environment::GitPtr<git_tree_entry>{};
  }
  return environment::GitPtr<git_tree_entry>(entry);
}

// The side a tree entry gives: see read_tree_side.
Result<std::string> entry_side(git_repository* repo, const git_tree_entry* entry, const std::string& exact,
                               std::string_view where) {
  const git_oid& id = *git_tree_entry_id(entry);
  const git_object_t type = git_tree_entry_type(entry);
  if (type == GIT_OBJECT_COMMIT) return environment::gitlink_text(id);
  if (type != GIT_OBJECT_BLOB) return std::string();  // a folder: its files are entries of their own
  auto size = environment::blob_size(repo, id);
  if (!size) return fail(size.error());
  if (*size > files::kLargestFileSent) {
    return fail(AppError::io(fmt::format("{} in {} is larger than {} bytes", text::lossy_utf8(exact), where,
                                         files::kLargestFileSent)));
  }
  git_blob* blob = nullptr;
  if (int rc = git_blob_lookup(&blob, repo, &id); rc != 0) {
    const std::string step = fmt::format("Failed to read {} in {}", text::lossy_utf8(exact), where);
    return fail(environment::git_step_error(step, rc));
  }
  environment::GitPtr<git_blob> held(blob);
  return std::string(static_cast<const char*>(git_blob_rawcontent(blob)),
                     static_cast<std::size_t>(git_blob_rawsize(blob)));
}

// The mode of the side `entry` gives (see read_tree_side): 0 for none or a
// folder, whose files are entries of their own.
std::uint32_t side_mode(const git_tree_entry* entry) {
  if (entry == nullptr || git_tree_entry_type(entry) == GIT_OBJECT_TREE) return 0;
  return static_cast<std::uint32_t>(git_tree_entry_filemode(entry));
}

// What a submodule's folder has checked out, as git shows that side of its
// gitlink: the nested repository's HEAD, read with the library (nothing is
// run in it). None where the folder holds no repository whose HEAD names a
// commit, or is reached through a link (another folder than git's).
std::optional<std::string> checked_out_gitlink(const fs::path& root, const fs::path& relative) {
  std::error_code ec;
  const fs::path folder = root / relative;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return std::nullopt;
  fs::path expected = fs::canonical(root, ec) / relative.lexically_normal();
  if (ec) return std::nullopt;
  if (!expected.has_filename()) expected = expected.parent_path();
  if (fs::canonical(folder, ec) != expected || ec) return std::nullopt;
  auto nested = environment::open_repository(folder);
  if (!nested) return std::nullopt;
  git_oid id{};
  if (git_reference_name_to_id(&id, nested->get(), "HEAD") != 0) {
    git_error_clear();
    return std::nullopt;
  }
  return environment::gitlink_text(id);
}

// Whether git reads the executable bit of files on disk (core.filemode,
// true unless set otherwise), as the status that lists them does.
bool trusts_executable_bit(git_repository* repo) {
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) < 0) {
    git_error_clear();
    return true;
  }
  environment::GitPtr<git_config> config(raw);
  int trusted = 1;
  if (git_config_get_bool(&trusted, config.get(), "core.filemode") < 0) {
    git_error_clear();
    return true;
  }
  return trusted != 0;
}

// The mode git records for an entry read from disk with status `st` (a
// link or a regular file), `head_mode` being HEAD's for the same file.
std::uint32_t disk_mode(git_repository* repo, const struct stat& st, std::uint32_t head_mode) {
  if (S_ISLNK(st.st_mode)) return GIT_FILEMODE_LINK;
  if (!S_ISREG(st.st_mode)) return 0;
  const std::uint32_t mode = (st.st_mode & S_IXUSR) != 0 ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
  // Where git ignores the bit, a file keeps the mode it has in HEAD.
  const bool head_regular = head_mode == GIT_FILEMODE_BLOB || head_mode == GIT_FILEMODE_BLOB_EXECUTABLE;
  if (mode != head_mode && head_regular && !trusts_executable_bit(repo)) return head_mode;
  return mode;
}

// Where the worktree's status pairs `exact` (bytes), a file HEAD lacks, as
// moved from, in the exact form: the Changes pane's pairing, so that the
// file's own diff has the base its listing and its patch have. None for a
// file not moved.
Result<std::optional<std::string>> moved_here_from(const fs::path& root, std::string_view exact) {
  auto status = substrate::workspace::review_worktree_status(root);
  if (!status) return fail(status.error());
  for (const auto& file : status->changed_files) {
    if (!file.old_path || text::unescape_path_bytes(file.exact_path.value_or(file.path)) != exact) continue;
    return std::optional(file.exact_old_path.value_or(*file.old_path));
  }
  return std::optional<std::string>();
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

Result<std::vector<std::string>> collect_workspace_files(const fs::path& root) {
  std::vector<std::string> files;
  IgnoreStack rules(root);
  rules.enter_folder("");
  auto walked_all = walk_worktree(root, [&](const WalkedEntry& walked) {
    const std::string relative = text::lossy_utf8(walked.relative);
    std::error_code type_ec;
    if (fs::is_directory(walked.own_status)) {
      // A folder holding a .git is another repository's work tree: git
      // lists none of its files.
      if (relative == ".git" || rules.ignored(relative, true) ||
          fs::exists(fs::symlink_status(walked.entry.path() / ".git", type_ec))) {
        return false;
      }
      rules.enter_folder(relative);
      return true;
    }
    if (!walked.entry.is_regular_file(type_ec)) return false;
    // A linked worktree's ".git" is a file of its own and is listed.
    if (relative != ".git" && rules.ignored(relative, false)) return false;
    files.push_back(text::escape_path_bytes(walked.relative));
    return false;
  });
  if (!walked_all) return fail(walked_all.error());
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

std::optional<semantic_diff::ModeChange> FileSides::mode_change() const {
  return semantic_diff::mode_change_between(head_mode, disk_mode);
}

bool diff_attribute_unset(git_repository* repo, std::string_view relative) {
  return environment::diff_attribute_unset(repo, text::unescape_path_bytes(relative));
}

records::JsonText binary_diff_reply(std::string_view shown) {
  json::Object binary;
  binary.insert_or_assign("isBinary", json::Value(true));
  binary.insert_or_assign("filePath", json::Value(std::string(shown)));
  return records::JsonText{json::to_string(json::Value(std::move(binary)))};
}

environment::GitPtr<git_tree> head_tree_of(git_repository* repo) {
  git_object* tree = nullptr;
  if (git_revparse_single(&tree, repo, "HEAD^{tree}") < 0) {
    git_error_clear();
    return nullptr;
  }
  return environment::GitPtr<git_tree>(reinterpret_cast<git_tree*>(tree));
}

Result<std::string> read_tree_side(git_repository* repo, git_tree* tree, std::string_view exact,
                                   std::string_view where) {
  const std::string path(exact);
  auto entry = tree_entry_at(tree, path);
  if (!entry) return fail(entry.error());
  if (!*entry) return std::string();
  return entry_side(repo, entry->get(), path, where);
}

Result<std::uint32_t> tree_entry_mode(git_tree* tree, std::string_view exact) {
  auto entry = tree_entry_at(tree, std::string(exact));
  if (!entry) return fail(entry.error());
  return side_mode(entry->get());
}

Result<FileSides> read_file_sides(git_repository* repo, git_tree* head, const fs::path& root,
                                  std::string_view relative, std::optional<std::string_view> moved_from) {
  FileSides sides;
  auto checked = checked_relative(relative);
  if (!checked) return fail(checked.error());
  // The path as given (its exact form where its bytes are not UTF-8).
  const std::string exact = text::unescape_path_bytes(relative);
  const std::string head_exact = moved_from ? text::unescape_path_bytes(*moved_from) : exact;
  auto entry = tree_entry_at(head, head_exact);
  if (!entry) return fail(entry.error());
  const bool head_gitlink = *entry && git_tree_entry_type(entry->get()) == GIT_OBJECT_COMMIT;
  if (*entry) {
    sides.head_mode = side_mode(entry->get());
    const git_oid& id = *git_tree_entry_id(entry->get());
    const char* common = git_repository_commondir(repo);
    const std::string_view store = common != nullptr ? common : "";
    if (auto kept = head_blobs().find(store, id)) {
      sides.head = *kept;
    } else {
      auto side = entry_side(repo, entry->get(), head_exact, "HEAD");
      if (!side) return fail(side.error());
      sides.head = std::move(*side);
      head_blobs().keep(store, id, sides.head);
    }
  }
  // The disk side as git reads it: a link's own text, never what it leads
  // to, and nothing where a folder on the way is a link.
  const fs::path path = root / *checked;
  // As large as a file sent to a client, no more (an agent's data set);
  // a file that cannot be read is said so, never diffed as emptied.
  struct stat st{};
  const bool seen = ::lstat(path.c_str(), &st) == 0;
  if (seen && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > files::kLargestFileSent) {
    return fail(AppError::io(fmt::format("{} is larger than {} bytes", path.string(), files::kLargestFileSent)));
  }
  std::error_code ec;
  // Compared in the form git stores it, as the status compares it: a file
  // checked out with other line endings is not changed in every line.
  auto bytes = environment::read_stored_worktree_entry(repo, root, exact);
  if (!bytes) return fail(bytes.error());
  if (*bytes) {
    sides.disk = std::move(**bytes);
    sides.disk_mode = seen ? disk_mode(repo, st, sides.head_mode) : 0;
  } else if (auto gitlink = checked_out_gitlink(root, *checked)) {
    sides.disk = std::move(*gitlink);
    sides.disk_mode = GIT_FILEMODE_COMMIT;
  } else if (head_gitlink && fs::is_directory(fs::symlink_status(path, ec))) {
    sides.disk = sides.head;  // a submodule not checked out: git sees no change
    sides.disk_mode = sides.head_mode;
  }
  if (exact == substrate::kGitattributesPath) {
    // The managed block is the system's: only the project's own lines show.
    sides.head = substrate::without_managed_gitattributes_block(sides.head);
    sides.disk = substrate::without_managed_gitattributes_block(sides.disk);
  }
  return sides;
}

Result<records::JsonText> compute_workspace_file_diff(const fs::path& root, std::string_view relative,
                                                const std::optional<std::string>& mode) {
  const std::string exact = text::unescape_path_bytes(relative);
  bool binary = false;
  Result<FileSides> sides = [&]() -> Result<FileSides> {
    // Kept open from the last diff of this worktree: what its packs
    // unpacked then (a delta's base, most often) is not unpacked again. It
    // goes back before the diff, for the next reader.
    auto repo = environment::take_kept_repository(root);
    if (!repo) return fail(AppError::internal("substrate worktree open failed: " + repo.error().text()));
    const auto head = head_tree_of(repo->get());
    // A file HEAD lacks may have moved here: compared with its old path,
    // as the Changes pane lists and patches it.
    std::optional<std::string> moved_from;
    if (head) {
      auto entry = tree_entry_at(head.get(), exact);
      if (!entry) return fail(entry.error());
      if (!*entry) {
        auto moved = moved_here_from(root, exact);
        if (!moved) return fail(moved.error());
        moved_from = std::move(*moved);
      }
    }
    auto read = read_file_sides(repo->get(), head.get(), root, relative, moved_from);
    binary = read && environment::diffs_as_binary(repo->get(), exact, read->head, read->disk);
    return read;
  }();
  if (!sides) return fail(sides.error());
  const std::string shown = text::lossy_utf8(exact);
  if (semantic_diff::too_large_to_diff(sides->head.size(), sides->disk.size())) {
    return too_large_diff_reply(shown, sides->head.size(), sides->disk.size(), kLargestDiffedSide);
  }
  if (binary) return binary_diff_reply(shown);
  return semantic_diff::file_diff_reply(shown, sides->head, sides->disk, mode, semantic_diff::SemanticReply::view,
                                        sides->mode_change());
}

}  // namespace quaverlin::session_workspace
