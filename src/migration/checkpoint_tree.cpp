#include "migration/checkpoint_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <vector>

#include "files/read_file.hpp"
#include "migration/artifacts.hpp"
#include "migration/scratch.hpp"
#include "migration/skipped_names.hpp"

namespace quaverlin::migration {
namespace {

using environment::GitPtr;

AppError library_error(std::string_view context, int rc) {
  return AppError::git(std::string(context) + environment::git2_error_text(rc));
}

// A scratch folder of its own under the system's temporary folder, removed
// with everything in it when the step ends.
class ScratchFolder {
 public:
  static Result<ScratchFolder> create() {
    auto folder = make_scratch_folder("quaverlin-migrate-");
    if (!folder) return fail(folder.error());
    return ScratchFolder(*folder);
  }
  ScratchFolder(ScratchFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ~ScratchFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScratchFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// A path of the delta that names a place inside the folder: relative, no
// "..", no empty or "." level.
bool is_plain_relative(const std::string& path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = path.find('/', start);
    const auto part = std::string_view(path).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

// A path of the delta the checkpoint takes: a plain relative one with no
// part that is git's folder or the program's. What the parent holds at any
// other path keeps its entry.
bool is_taken_path(const std::string& path) { return is_plain_relative(path) && !has_skipped_part(path); }

struct TreeEntryInfo {
  git_oid id;
  git_filemode_t mode;
};

std::optional<TreeEntryInfo> entry_at(const git_tree* tree, const std::string& path) {
  git_tree_entry* raw = nullptr;
  if (git_tree_entry_bypath(&raw, tree, path.c_str()) != 0) return std::nullopt;
  GitPtr<git_tree_entry> entry(raw);
  return TreeEntryInfo{*git_tree_entry_id(entry.get()), git_tree_entry_filemode(entry.get())};
}

Result<std::string> blob_bytes(git_repository* repo, const git_oid& id) {
  git_blob* raw = nullptr;
  if (int rc = git_blob_lookup(&raw, repo, &id); rc != 0) return fail(library_error("", rc));
  GitPtr<git_blob> blob(raw);
  return std::string(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                     static_cast<std::size_t>(git_blob_rawsize(blob.get())));
}

Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(AppError::io("create " + path.parent_path().string() + ": " + ec.message()));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(AppError::io("create " + path.string() + ": " + std::strerror(errno)));
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      return fail(AppError::io("write " + path.string() + ": " + std::strerror(saved)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

// Puts the parent's version of every path the delta names into `root`:
// files as files, links as links. Paths the apply step refuses, and those
// the checkpoint does not take, are left out.
Result<void> seed_named_paths(git_repository* repo, const git_tree* parent, const std::filesystem::path& root,
                              const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    if (!is_taken_path(path)) continue;
    const auto entry = entry_at(parent, path);
    if (!entry) continue;
    const auto target = root / path;
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(target, ec))) continue;
    if (entry->mode == GIT_FILEMODE_LINK) {
      auto bytes = blob_bytes(repo, entry->id);
      if (!bytes) return fail(bytes.error());
      std::filesystem::create_directories(target.parent_path(), ec);
      if (::symlink(bytes->c_str(), target.c_str()) != 0) {
        return fail(AppError::io("link " + target.string() + ": " + std::strerror(errno)));
      }
    } else if (entry->mode == GIT_FILEMODE_BLOB || entry->mode == GIT_FILEMODE_BLOB_EXECUTABLE) {
      auto bytes = blob_bytes(repo, entry->id);
      if (!bytes) return fail(bytes.error());
      if (auto done = write_new_file(target, *bytes); !done) return done;
    }
  }
  return {};
}

bool is_real_folder(const std::filesystem::path& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The parent's entries that stand in the way of an upsert of `path`: a file,
// link or submodule at a leading part of it that the folder now holds as a
// real folder, and a folder or submodule at `path` itself, which is now a
// file or a link.
void add_blocking_entries(const git_tree* parent, const std::filesystem::path& root, const std::string& path,
                          std::set<std::string>& blocking) {
  for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const auto prefix = path.substr(0, slash);
    const auto entry = entry_at(parent, prefix);
    if (!entry) return;
    if (entry->mode == GIT_FILEMODE_TREE) continue;
    if (is_real_folder(root / prefix)) blocking.insert(prefix);
    return;
  }
  const auto entry = entry_at(parent, path);
  if (entry && (entry->mode == GIT_FILEMODE_TREE || entry->mode == GIT_FILEMODE_COMMIT)) blocking.insert(path);
}

bool lies_below(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

Result<git_oid> create_updated(git_repository* repo, const git_tree* base, const std::vector<git_tree_update>& updates) {
  git_oid out;
  if (updates.empty()) {
    git_oid_cpy(&out, git_tree_id(base));
    return out;
  }
  if (int rc = git_tree_create_updated(&out, repo, const_cast<git_tree*>(base), updates.size(), updates.data());
      rc != 0) {
    return fail(library_error("", rc));
  }
  return out;
}

// The library takes no batch in which an entry changes between file and
// folder, so when the delta changes any entry's kind, the removals (the
// blocking entries among them) go first and the upserts onto their result.
Result<git_oid> create_in_two_steps(git_repository* repo, const git_tree* parent,
                                    const std::vector<git_tree_update>& updates,
                                    const std::set<std::string>& blocking) {
  std::vector<git_tree_update> removals;
  std::vector<git_tree_update> upserts;
  const auto covered = [&](const std::string& path) {
    return std::ranges::any_of(blocking, [&](const std::string& folder) { return lies_below(path, folder); });
  };
  for (const auto& update : updates) {
    if (update.action == GIT_TREE_UPDATE_UPSERT) {
      upserts.push_back(update);
    } else if (!covered(update.path)) {
      removals.push_back(update);
    }
  }
  for (const auto& path : blocking) {
    if (covered(path)) continue;
    git_tree_update removal{};
    removal.action = GIT_TREE_UPDATE_REMOVE;
    removal.path = path.c_str();
    removals.push_back(removal);
  }
  auto cleared = create_updated(repo, parent, removals);
  if (!cleared) return cleared;
  git_tree* raw = nullptr;
  if (int rc = git_tree_lookup(&raw, repo, &*cleared); rc != 0) return fail(library_error("", rc));
  GitPtr<git_tree> cleared_tree(raw);
  return create_updated(repo, cleared_tree.get(), upserts);
}

// The tree of the checkpoint: the parent's tree with each named path taken
// from the folder (its new content, its link, or removed when it is gone).
// A path the checkpoint does not take is never staged.
Result<git_oid> updated_tree(git_repository* repo, const git_tree* parent, const std::filesystem::path& root,
                             const std::vector<std::string>& paths) {
  std::vector<git_tree_update> updates;
  std::vector<std::string> kept_paths;
  std::set<std::string> seen;
  std::set<std::string> blocking;
  kept_paths.reserve(paths.size());
  for (const auto& path : paths) {
    if (!is_taken_path(path) || !seen.insert(path).second) continue;
    kept_paths.push_back(path);
  }
  updates.reserve(kept_paths.size());
  for (const auto& path : kept_paths) {
    const auto on_disk = root / path;
    struct stat info{};
    git_tree_update update{};
    update.path = path.c_str();
    if (::lstat(on_disk.c_str(), &info) != 0) {
      if (!entry_at(parent, path)) continue;
      update.action = GIT_TREE_UPDATE_REMOVE;
      updates.push_back(update);
      continue;
    }
    std::string bytes;
    if (S_ISLNK(info.st_mode)) {
      std::error_code ec;
      bytes = std::filesystem::read_symlink(on_disk, ec).string();
      if (ec) return fail(AppError::io("read link " + on_disk.string() + ": " + ec.message()));
      update.filemode = GIT_FILEMODE_LINK;
    } else if (S_ISREG(info.st_mode)) {
      auto read = files::read_file(on_disk, kMaxArtifactBytes);
      if (!read) return fail(read.error());
      bytes = std::move(*read);
      const auto before = entry_at(parent, path);
      update.filemode = before && before->mode == GIT_FILEMODE_BLOB_EXECUTABLE ? GIT_FILEMODE_BLOB_EXECUTABLE
                                                                               : GIT_FILEMODE_BLOB;
    } else {
      continue;
    }
    if (int rc = git_blob_create_from_buffer(&update.id, repo, bytes.data(), bytes.size()); rc != 0) {
      return fail(library_error("", rc));
    }
    update.action = GIT_TREE_UPDATE_UPSERT;
    updates.push_back(update);
    add_blocking_entries(parent, root, path, blocking);
  }
  // Without a change of kind, one batch, as checkpoints have always been made.
  if (blocking.empty()) return create_updated(repo, parent, updates);
  return create_in_two_steps(repo, parent, updates, blocking);
}

}  // namespace

Result<git_oid> tree_with_delta(git_repository* repo, const git_tree* parent, const ParsedDelta& delta,
                                const std::string& what) {
  auto scratch = ScratchFolder::create();
  if (!scratch) return fail(scratch.error());
  if (auto seeded = seed_named_paths(repo, parent, scratch->path(), delta.paths); !seeded) {
    return fail(AppError::internal("seed " + what + ": " + seeded.error().text()));
  }
  if (auto applied = delta.apply(scratch->path()); !applied) {
    return fail(AppError::internal("apply " + what + " delta: " + applied.error().text()));
  }
  auto tree = updated_tree(repo, parent, scratch->path(), delta.paths);
  if (!tree) return fail(tree.error().with_text("tree of " + what + ": " + tree.error().text()));
  return tree;
}

}  // namespace quaverlin::migration
