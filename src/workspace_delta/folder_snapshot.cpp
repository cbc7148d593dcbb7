/*
 * Turns a folder on disk into a git tree without a checkout or an index file. An in-memory index
 * is filled by an iterative walk that stores each regular file and symbolic link as a blob in the
 * repository, and the index is then written out as a tree. Gitlinks cannot be seen in the folder,
 * so they are copied from the tree of a base commit when one is given. That step must follow the
 * walk, because each gitlink displaces the files staged below its path. The first error in the
 * walk ends the whole snapshot.
 */
#include "workspace_delta/folder_snapshot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "environment/git_library.hpp"
#include "text/utf8.hpp"
#include "workspace_delta/scratch_paths.hpp"

namespace quaverlin::workspace_delta {
namespace {

// Folders open at once grow with the depth only; this bounds them.
constexpr std::size_t kMaxFolderDepth = 1024;
// Bounds the recursion of add_gitlinks_at_depth, which uses the call stack, unlike the folder walk
// with its own vector of frames.
constexpr int kMaxTreeDepth = 1024;

struct DirClose {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirClose>;

AppError io_error(std::string_view step, std::string_view path, int error) {
  return AppError::io(fmt::format("{} {}: {}", step, text::lossy_utf8(path), std::strerror(error)));
}

// Names git refuses in any tree because some file system takes them for
// ".git" (other letter case, trailing dots or spaces, the short name
// "git~1"); the git library will not stage them either.
bool aliases_git_folder(std::string_view name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  // With the tail already cut, ".GIT. ." arrives here as ".GIT" and is lowered to ".git". Only
  // ASCII letters are folded, so the locale plays no part.
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == ".git" || lower == "git~1";
}

bool never_staged(std::string_view name) { return name == ".git" || name == ".zorv" || aliases_git_folder(name); }

// Takes over `fd` in either outcome: the returned DirPtr closes it, or it is closed here on
// failure. Callers must not close it themselves.
Result<DirPtr> open_listing(int fd, std::string_view path) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // Saved first, since close may overwrite errno.
    int error = errno;
    ::close(fd);
    return fail(io_error("list folder", path, error));
  }
  return DirPtr(dir);
}

Result<std::string> read_file_at(int folder, const char* name, std::string_view path) {
  // The entry may have been replaced since it was inspected: O_NOFOLLOW then refuses a symbolic
  // link, and O_NONBLOCK keeps the open from waiting on a fifo.
  int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(io_error("open", path, errno));
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return fail(io_error("read", path, error));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// The blob goes into the repository at once, so it stays there even if a later step of the
// snapshot fails.
Result<void> stage_blob(git_repository* repo, git_index* index, const std::string& path, std::string_view bytes,
                        std::uint32_t mode) {
  git_oid id{};
  if (int rc = git_blob_create_from_buffer(&id, repo, bytes.data(), bytes.size()); rc < 0) {
    return fail(environment::git2_error(rc));
  }
  const git_index_entry entry = make_index_entry(path.c_str(), id, mode, bytes.size());
  if (int rc = git_index_add(index, &entry); rc < 0) return fail(environment::git2_error(rc));
  return {};
}

// One folder still being listed. The last frame is the one being read and those before it are its
// parents, paused in mid-listing; dropping a frame closes its folder.
struct Frame {
  DirPtr dir;
  std::string relative;  // "" for the folder the walk started in
};

Result<void> add_gitlinks_at_depth(git_repository* repo, git_index* index, const git_tree* tree,
                                   const std::string& prefix, int depth) {
  if (depth > kMaxTreeDepth) return fail(AppError::internal("Tree nests too deep"));
  const std::size_t count = git_tree_entrycount(tree);
  for (std::size_t i = 0; i < count; ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(tree, i);
    std::string name(environment::git_text(git_tree_entry_name(entry)));
    if (!text::is_valid_utf8(name)) name.clear();
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    const git_filemode_t mode = git_tree_entry_filemode(entry);
    if (mode == GIT_FILEMODE_TREE) {
      git_tree* sub = nullptr;
      // A subtree that cannot be looked up is passed over, so gitlinks below it are absent from
      // the result instead of failing it.
      if (git_tree_lookup(&sub, repo, git_tree_entry_id(entry)) < 0) {
        git_error_clear();
        continue;
      }
      environment::GitPtr<git_tree> owned(sub);
      if (auto added = add_gitlinks_at_depth(repo, index, sub, path, depth + 1); !added) return added;
    } else if (mode == GIT_FILEMODE_COMMIT) {
      // The library replaces what lies below a new entry's path only once its
      // entries are sorted, which the folder walk leaves undone: the files the
      // folder holds below the gitlink are taken out first.
      if (int rc = git_index_remove_directory(index, path.c_str(), 0); rc < 0 && rc != GIT_ENOTFOUND) {
        return fail(environment::git2_error(rc));
      }
      // The commit id comes from the base tree, and the entry is added whether or not the folder
      // still holds anything at that path.
      const git_index_entry link = make_index_entry(path.c_str(), *git_tree_entry_id(entry), GIT_FILEMODE_COMMIT, 0);
      if (int rc = git_index_add(index, &link); rc < 0) return fail(environment::git2_error(rc));
    }
  }
  return {};
}

}  // namespace

// The entry borrows `path`, so the string must outlive the call that adds the entry to an index.
git_index_entry make_index_entry(const char* path, const git_oid& id, std::uint32_t mode, std::uint64_t size) {
  git_index_entry entry{};
  entry.path = path;
  entry.id = id;
  entry.mode = mode;
  // Keeps the low 32 bits: a size of 4294967297 is recorded as 1. The tree is built from path, id
  // and mode, so its content is unaffected.
  entry.file_size = static_cast<std::uint32_t>(size);
  return entry;
}

Result<void> add_folder_to_index(git_repository* repo, git_index* index, const std::filesystem::path& root,
                                 const std::filesystem::path& folder) {
  std::string start = folder.lexically_relative(root).generic_string();
  // Equal paths give ".", which becomes the empty prefix; a folder "/w/a/b" under the root "/w"
  // gives "a/b", and its entries are staged as "a/b/...".
  if (start == ".") start.clear();
  if (start.starts_with("..")) return fail(AppError::internal("Snapshot folder lies outside its root"));
  int top = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return fail(io_error("open", folder.string(), errno));
  auto listing = open_listing(top, folder.string());
  if (!listing) return fail(listing.error());
  std::vector<Frame> frames;
  frames.push_back({std::move(*listing), start});
  while (!frames.empty()) {
    Frame& frame = frames.back();
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be zero before the call.
    errno = 0;
    const dirent* entry = ::readdir(frame.dir.get());
    if (!entry) {
      if (errno != 0) return fail(io_error("list folder", frame.relative, errno));
      frames.pop_back();
      continue;
    }
    const std::string_view name = entry->d_name;
    // Applies at every depth: a nested repository loses its ".git" folder here while its other
    // files are staged.
    if (name == "." || name == ".." || never_staged(name)) continue;
    const std::string path = frame.relative.empty() ? std::string(name) : frame.relative + "/" + std::string(name);
    const int at = ::dirfd(frame.dir.get());
    struct stat st {};
    // Looks at the entry itself, so a link to a folder is staged as a link and never walked into,
    // which also rules out cycles through links.
    if (::fstatat(at, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(io_error("inspect", path, errno));
    if (S_ISLNK(st.st_mode)) {
      auto target = read_link_target(at, entry->d_name, static_cast<std::size_t>(st.st_size), path);
      if (!target) return fail(target.error());
      if (auto staged = stage_blob(repo, index, path, *target, GIT_FILEMODE_LINK); !staged) return staged;
    } else if (S_ISDIR(st.st_mode)) {
      // The starting folder counts as a frame: with 1024 folders open, the next one down is
      // refused.
      if (frames.size() >= kMaxFolderDepth) return fail(AppError::internal("Folder nests too deep: " + path));
      int fd = ::openat(at, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return fail(io_error("open", path, errno));
      auto sub = open_listing(fd, path);
      if (!sub) return fail(sub.error());
      // `frame` is not used past this point: the push may move it.
      frames.push_back({std::move(*sub), path});
    } else if (S_ISREG(st.st_mode)) {
      auto bytes = read_file_at(at, entry->d_name, path);
      if (!bytes) return fail(bytes.error());
      // The mode is the same for every regular file, so an executable bit on disk does not reach
      // the tree.
      if (auto staged = stage_blob(repo, index, path, *bytes, GIT_FILEMODE_BLOB); !staged) return staged;
    } else {
      // A fifo or a device is no file of a workspace, and reading one may never end.
      return fail(io_error("read", path, EINVAL));
    }
  }
  return {};
}

Result<void> add_gitlinks_from_tree(git_repository* repo, git_index* index, const git_tree* tree,
                                    const std::string& prefix) {
  return add_gitlinks_at_depth(repo, index, tree, prefix, 0);
}

// Folder and root are the same here, so paths in the tree start at the folder itself. Folders that
// hold nothing to stage leave no trace, as an index has entries for files and gitlinks only.
Result<git_oid> snapshot_folder_tree(git_repository* repo, const std::filesystem::path& folder,
                                     const std::optional<git_oid>& base_commit) {
  git_index* raw = nullptr;
  if (int rc = git_index_new(&raw); rc < 0) return fail(environment::git2_error(rc));
  environment::GitPtr<git_index> index(raw);
  if (auto added = add_folder_to_index(repo, index.get(), folder, folder); !added) return fail(added.error());
  if (base_commit) {
    git_commit* commit = nullptr;
    git_tree* tree = nullptr;
    // A base commit or tree that cannot be looked up is no failure; the snapshot goes on without
    // gitlinks. Errors met while copying gitlinks do end it.
    if (git_commit_lookup(&commit, repo, &*base_commit) == 0) {
      environment::GitPtr<git_commit> owned_commit(commit);
      if (git_commit_tree(&tree, commit) == 0) {
        environment::GitPtr<git_tree> owned_tree(tree);
        if (auto added = add_gitlinks_from_tree(repo, index.get(), tree, ""); !added) return fail(added.error());
      }
    }
    git_error_clear();
  }
  git_oid id{};
  // The index was made on its own and belongs to no repository, so the one to receive the tree
  // objects is named here.
  if (int rc = git_index_write_tree_to(&id, index.get(), repo); rc < 0) return fail(environment::git2_error(rc));
  return id;
}

}  // namespace quaverlin::workspace_delta
