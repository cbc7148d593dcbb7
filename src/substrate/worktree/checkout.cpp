#include "substrate/worktree/checkout.hpp"

#include <algorithm>
#include <cstdio>
#include <expected>
#include <set>
#include <vector>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "environment/copied_files.hpp"
#include "platform/unique_fd.hpp"
#include "substrate/file_bytes.hpp"
#include "substrate/stage_worktree.hpp"
#include "substrate/tree_names.hpp"
#include "substrate/workspace/workspace_status.hpp"
#include "time/clock.hpp"

namespace quaverlin::substrate::worktree {

namespace fs = std::filesystem;
using environment::GitPtr;

namespace {

// `known` is the tree a capture has just found on disk (or null): where the
// target holds the same entry, the disk already holds it and the checkout
// leaves it alone, so the walks below skip it and its folder.
bool known_on_disk(const git_tree* known, const git_tree_entry* entry) {
  if (known == nullptr) return false;
  const git_tree_entry* same = git_tree_entry_byname(known, git_tree_entry_name(entry));
  return same != nullptr && git_tree_entry_filemode(same) == git_tree_entry_filemode(entry) &&
         git_oid_equal(git_tree_entry_id(same), git_tree_entry_id(entry));
}

// The folder `entry` names in `known`, when `known` has one there.
GitPtr<git_tree> known_folder(git_repository* repo, const git_tree* known, const git_tree_entry* entry) {
  if (known == nullptr) return {};
  const git_tree_entry* same = git_tree_entry_byname(known, git_tree_entry_name(entry));
  git_tree* sub = nullptr;
  if (same == nullptr || git_tree_entry_type(same) != GIT_OBJECT_TREE ||
      git_tree_lookup(&sub, repo, git_tree_entry_id(same)) != 0) {
    return {};
  }
  return GitPtr<git_tree>(sub);
}

// An untracked path the ignore rules cover: in no checkpoint and no WIP,
// so a checkout moves it to the recovery folder instead of replacing it.
bool ignored_and_untracked(git_repository* repo, git_index* index, const std::string& path) {
  // Tracked files first: the index answers faster than the ignore rules.
  if (index != nullptr && git_index_get_bypath(index, path.c_str(), 0) != nullptr) return false;
  int ignored = 0;
  return git_ignore_path_is_ignored(&ignored, repo, path.c_str()) == 0 && ignored != 0;
}

// Refuses a tree with unsafe names, and takes away the links on disk where
// the tree has a folder, so that no write goes through one. `rescue` is the
// index the rescue of ignored files that follows judges on, when one
// follows: an ignored link is left to it, and what is behind it is not
// looked at (an empty `dir`: the names alone are checked).
std::expected<void, std::string> screen(git_repository* repo, git_index* rescue, const git_tree* tree,
                                        const git_tree* known, const fs::path& dir, const std::string& prefix) {
  const std::size_t count = git_tree_entrycount(tree);
  for (std::size_t i = 0; i < count; ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(tree, i);
    if (known_on_disk(known, entry)) continue;
    const std::string name = git_tree_entry_name(entry);
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    if (!is_safe_tree_entry_name(name)) return std::unexpected(fmt::format("unsafe path in tree: {}", path));
    if (git_tree_entry_type(entry) != GIT_OBJECT_TREE) continue;
    fs::path on_disk = dir.empty() ? fs::path() : dir / name;
    std::error_code ec;
    const auto status = on_disk.empty() ? fs::file_status() : fs::symlink_status(on_disk, ec);
    if (!ec && fs::is_symlink(status)) {
      if (rescue != nullptr && ignored_and_untracked(repo, rescue, path)) {
        // An ignored link goes to the recovery folder with the other
        // ignored files, as a link.
        on_disk.clear();
      } else {
        fs::remove(on_disk, ec);
        if (ec) {
          return std::unexpected(fmt::format("cannot remove symbolic link {}: {}", on_disk.string(), ec.message()));
        }
      }
    }
    git_tree* sub = nullptr;
    if (git_tree_lookup(&sub, repo, git_tree_entry_id(entry)) != 0) {
      return std::unexpected(fmt::format("cannot read tree {}", path));
    }
    GitPtr<git_tree> owned(sub);
    const auto known_sub = known_folder(repo, known, entry);
    if (auto r = screen(repo, rescue, sub, known_sub.get(), on_disk, path); !r) return r;
  }
  return {};
}

// Moves the ignored files that writing a tree would replace into the
// recovery folder: ignored files are in no checkpoint and no WIP. The walk
// follows the target tree; where it has a file (a link, a submodule) the
// disk may have a folder of ignored files, or the ignored file itself.
class IgnoredRescue {
 public:
  IgnoredRescue(git_repository* repo, git_index* index, fs::path workdir, std::optional<fs::path>& folder)
      : repo_(repo), index_(index), workdir_(std::move(workdir)), folder_(folder) {}

  std::expected<void, std::string> walk(const git_tree* tree, const git_tree* known, const std::string& prefix) {
    const std::size_t count = git_tree_entrycount(tree);
    for (std::size_t i = 0; i < count; ++i) {
      const git_tree_entry* entry = git_tree_entry_byindex(tree, i);
      if (known_on_disk(known, entry)) continue;
      const std::string path = prefix + git_tree_entry_name(entry);
      // `.zorv` is left as it is by every checkout.
      if (path == ".zorv") continue;
      std::error_code ec;
      const auto status = fs::symlink_status(workdir_ / path, ec);
      if (ec || !fs::exists(status)) continue;
      const bool folder_on_disk = fs::is_directory(status);
      if (git_tree_entry_type(entry) == GIT_OBJECT_TREE) {
        if (!folder_on_disk) {
          if (auto r = rescue_if_ignored(path); !r) return r;
          continue;
        }
        git_tree* sub = nullptr;
        if (git_tree_lookup(&sub, repo_, git_tree_entry_id(entry)) != 0) continue;
        GitPtr<git_tree> owned(sub);
        const auto known_sub = known_folder(repo_, known, entry);
        if (auto r = walk(sub, known_sub.get(), path + "/"); !r) return r;
      } else if (folder_on_disk) {
        // A nested repository stays as it is, as git leaves it.
        if (git_tree_entry_filemode(entry) == GIT_FILEMODE_COMMIT) continue;
        if (auto r = rescue_folder(path); !r) return r;
      } else if (auto r = rescue_if_ignored(path); !r) {
        return r;
      }
    }
    return {};
  }

 private:
  std::expected<void, std::string> rescue_folder(const std::string& path) {
    std::error_code ec;
    // A nested repository is moved aside whole by the checkout.
    if (fs::exists(workdir_ / path / ".git", ec)) return {};
    std::vector<std::string> inside;
    const std::string base = (workdir_ / path).generic_string() + "/";
    for (auto it = fs::recursive_directory_iterator(workdir_ / path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory() && !it->is_symlink()) continue;
      inside.push_back(path + "/" + it->path().generic_string().substr(base.size()));
    }
    if (ec) return std::unexpected(fmt::format("cannot list {}: {}", (workdir_ / path).string(), ec.message()));
    for (const auto& file : inside) {
      if (auto r = rescue_if_ignored(file); !r) return r;
    }
    return {};
  }

  std::expected<void, std::string> rescue_if_ignored(const std::string& path) {
    if (!ignored_and_untracked(repo_, index_, path)) return {};
    if (!folder_) folder_ = session_recovery_dir(workdir_) / fmt::format("restore-{}", time::now_unix_millis());
    const fs::path from = workdir_ / path;
    const fs::path to = *folder_ / path;
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    if (!ec) fs::rename(from, to, ec);
    if (ec) return std::unexpected(fmt::format("cannot move ignored file {} to {}: {}", from.string(), to.string(), ec.message()));
    return {};
  }

  git_repository* repo_;
  git_index* index_;
  fs::path workdir_;
  std::optional<fs::path>& folder_;
};

std::expected<GitPtr<git_index>, std::string> open_repository_index(git_repository* repo) {
  git_index* raw = nullptr;
  if (int rc = git_repository_index(&raw, repo); rc != 0) {
    return std::unexpected(fmt::format("cannot read the index: {}", environment::git2_error_text(rc)));
  }
  return GitPtr<git_index>(raw);
}

// The kind an entry of the target tree has on disk (a link, a file, a
// folder), for the entries the checkout writes as files or links.
enum class DiskKind { none, link, file, folder, other };

DiskKind disk_kind(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return DiskKind::none;
  if (S_ISLNK(st.st_mode)) return DiskKind::link;
  if (S_ISREG(st.st_mode)) return DiskKind::file;
  if (S_ISDIR(st.st_mode)) return DiskKind::folder;
  return DiskKind::other;
}

// Puts the tree entry (a file or a link) in place of what is at `path`:
// the old entry goes first, and the new one is created afresh, so nothing
// is ever written through a link.
std::expected<void, std::string> replace_with_entry(git_repository* repo, const git_tree_entry* entry,
                                                    const fs::path& path) {
  auto failed = [&](std::string_view what) {
    return std::unexpected(fmt::format("cannot replace {}: {}: {}", path.string(), what, std::generic_category().message(errno)));
  };
  git_blob* raw = nullptr;
  if (int rc = git_blob_lookup(&raw, repo, git_tree_entry_id(entry)); rc != 0) {
    return std::unexpected(fmt::format("cannot read the blob of {}: {}", path.string(), environment::git2_error_text(rc)));
  }
  GitPtr<git_blob> blob(raw);
  const auto* bytes = static_cast<const char*>(git_blob_rawcontent(blob.get()));
  const auto size = static_cast<std::size_t>(git_blob_rawsize(blob.get()));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failed("remove");
  if (git_tree_entry_filemode(entry) == GIT_FILEMODE_LINK) {
    if (::symlink(std::string(bytes, size).c_str(), path.c_str()) != 0) return failed("link");
    return {};
  }
  if (auto ec = write_file_bytes(path, std::string_view(bytes, size))) {
    return std::unexpected(fmt::format("cannot replace {}: {}", path.string(), ec.message()));
  }
  if (git_tree_entry_filemode(entry) == GIT_FILEMODE_BLOB_EXECUTABLE) {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add, ec);
  }
  return {};
}

// Replaces the links and files on disk whose kind the target changes (a link
// that must become a file, a file that must become a link): the checkout
// would otherwise open the old one, which a link turns into a write through
// it (refused, as no file is opened through a link). What is replaced is in
// the capture taken before the checkout.
std::expected<void, std::string> replace_changed_kinds(git_repository* repo, const git_tree* tree, const git_tree* known,
                                                       const fs::path& dir, const std::string& prefix,
                                                       std::vector<std::string>& nested) {
  const std::size_t count = git_tree_entrycount(tree);
  for (std::size_t i = 0; i < count; ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(tree, i);
    if (known_on_disk(known, entry)) continue;
    const std::string name = git_tree_entry_name(entry);
    if (prefix.empty() && name == ".zorv") continue;
    const fs::path on_disk = dir / name;
    const DiskKind kind = disk_kind(on_disk);
    if (kind == DiskKind::none) continue;
    const git_filemode_t mode = git_tree_entry_filemode(entry);
    if (mode == GIT_FILEMODE_TREE) {
      if (kind != DiskKind::folder) continue;
      git_tree* sub = nullptr;
      if (git_tree_lookup(&sub, repo, git_tree_entry_id(entry)) != 0) continue;
      GitPtr<git_tree> owned(sub);
      const auto known_sub = known_folder(repo, known, entry);
      if (auto r = replace_changed_kinds(repo, sub, known_sub.get(), on_disk, prefix + name + "/", nested); !r) return r;
      continue;
    }
    if (mode == GIT_FILEMODE_COMMIT) {
      if (kind == DiskKind::folder) nested.push_back(prefix + name);
      continue;
    }
    const bool wants_link = mode == GIT_FILEMODE_LINK;
    const bool wants_file = mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE;
    if ((wants_file && kind == DiskKind::link) || (wants_link && kind == DiskKind::file)) {
      if (auto r = replace_with_entry(repo, entry, on_disk); !r) return r;
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> screen_tree_for_worktree(git_repository* repo, const git_tree* tree,
                                                          const fs::path& workdir) {
  return screen(repo, nullptr, tree, nullptr, workdir, "");
}

std::expected<fs::path, std::string> safe_worktree_path(const fs::path& workdir, std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return std::unexpected(fmt::format("unsafe path {}", relative));
  fs::path full = workdir;
  std::string_view rest = relative;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto name = rest.substr(0, slash);
    if (!is_safe_tree_entry_name(name)) return std::unexpected(fmt::format("unsafe path {}", relative));
    full /= std::string(name);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (!rest.empty()) {
      std::error_code ec;
      if (fs::is_symlink(fs::symlink_status(full, ec))) {
        return std::unexpected(fmt::format("path {} passes through a symbolic link", relative));
      }
    }
  }
  return full;
}

fs::path session_recovery_dir(const fs::path& worktree) {
  const fs::path clean = worktree.has_filename() ? worktree : worktree.parent_path();
  const fs::path parent = clean.parent_path();
  if (parent.filename() == "w" && parent.has_parent_path() && parent.parent_path() != parent) {
    return parent.parent_path() / "recovery" / clean.filename();
  }
  return (parent.empty() ? fs::path(".") : parent) / ".quaverlin-recovery" / clean.filename();
}

namespace {

// The names on the way to a worktree path, or none when one of them is
// unsafe (a listed copy's path is read from a file the agent can write).
std::optional<std::vector<std::string>> path_names(std::string_view path) {
  std::vector<std::string> names;
  while (true) {
    const auto slash = path.find('/');
    const auto name = path.substr(0, slash);
    if (!is_safe_tree_entry_name(name)) return std::nullopt;
    names.emplace_back(name);
    if (slash == std::string_view::npos) return names;
    path.remove_prefix(slash + 1);
  }
}

// The folder holding the entry `names` leads to below `workdir`, opened
// without following a link on the way; the missing ones are made when
// `make`. The error is the system's.
std::expected<platform::UniqueFd, int> open_folder_of(const fs::path& workdir, const std::vector<std::string>& names,
                                                      bool make) {
  platform::UniqueFd folder(::open(workdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(errno);
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const char* name = names[i].c_str();
    int fd = ::openat(folder.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && make) {
      if (::mkdirat(folder.get(), name, 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
      fd = ::openat(folder.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return std::unexpected(errno);
    folder = platform::UniqueFd(fd);
  }
  return folder;
}

// Worktree entries moved out of the checkout's way and back: the
// repositories nested in the worktree (the library would remove an
// untracked one with its files, and a capture holds only the commit each
// stands on), and the copies the program placed there (in no capture, and
// the library takes an untracked folder holding only a copy away whole).
// Where the target now has an entry of its own, or a link or a file on the
// way, the entry goes to the session's recovery folder instead. They wait
// in a folder made anew in the git folder: the agent can write there, and a
// link planted at a fixed name would have taken them (and the clearing of
// their place) anywhere. No link on the way in the worktree is followed,
// neither taking them out nor putting them back.
class EntriesAside {
 public:
  // They wait in `<git folder>/quaverlin-<tag>-XXXXXX`; `one` and `many`
  // name them in messages.
  struct Kind {
    std::string_view tag, one, many;
  };
  EntriesAside(git_repository* repo, fs::path workdir, Kind kind, std::optional<fs::path>& recovery_folder)
      : git_folder_(environment::git_text(git_repository_path(repo))),
        workdir_(std::move(workdir)),
        kind_(kind),
        recovery_folder_(recovery_folder) {}
  EntriesAside(const EntriesAside&) = delete;
  EntriesAside& operator=(const EntriesAside&) = delete;
  ~EntriesAside() { (void)put_back(); }

  // What is at each of `paths`; a path where nothing is, or only through a
  // link or a file, is passed over.
  std::expected<void, std::string> move(const std::vector<std::string>& paths) {
    auto failed = [&](const std::string& path, int error) {
      return std::unexpected(fmt::format("cannot move the {} {} aside: {}", kind_.one, path, std::strerror(error)));
    };
    auto nothing_there = [](int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; };
    for (const auto& path : paths) {
      const auto names = path_names(path);
      if (!names) continue;
      auto folder = open_folder_of(workdir_, *names, false);
      if (!folder) {
        if (nothing_there(folder.error())) continue;
        return failed(path, folder.error());
      }
      struct stat st {};
      if (::fstatat(folder->get(), names->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (nothing_there(errno)) continue;
        return failed(path, errno);
      }
      if (auto made = make_parking(); !made) return made;
      std::string parked = std::to_string(moved_.size());
      if (::renameat(folder->get(), names->back().c_str(), parking_fd_.get(), parked.c_str()) != 0) {
        if (errno == ENOENT) continue;
        return failed(path, errno);
      }
      moved_.push_back(Moved{path, std::move(*names), std::move(parked)});
    }
    return {};
  }

  std::expected<void, std::string> put_back() {
    std::string failures;
    for (const auto& moved : moved_) {
      if (back_in_place(moved)) continue;
      if (!recovery_folder_) {
        recovery_folder_ = session_recovery_dir(workdir_) / fmt::format("restore-{}", time::now_unix_millis());
      }
      const fs::path parked = parking_ / moved.parked;
      const fs::path to = *recovery_folder_ / moved.path;
      std::error_code ec;
      fs::create_directories(to.parent_path(), ec);
      if (!ec) fs::rename(parked, to, ec);
      if (ec) {
        failures += fmt::format("{}{} (kept in {}): {}", failures.empty() ? "" : "; ", moved.path, parked.string(),
                                ec.message());
      }
    }
    moved_.clear();
    if (!failures.empty()) return std::unexpected(fmt::format("cannot put the {} back: {}", kind_.many, failures));
    if (!parking_.empty()) {
      parking_fd_.reset();
      std::error_code ec;
      fs::remove(parking_, ec);  // empty now; what could not go back stays there
      parking_.clear();
    }
    return {};
  }

 private:
  struct Moved {
    std::string path;
    std::vector<std::string> names;
    std::string parked;
  };

  std::expected<void, std::string> make_parking() {
    if (!parking_.empty()) return {};
    std::string pattern = (git_folder_ / fmt::format("quaverlin-{}-XXXXXX", kind_.tag)).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return std::unexpected(
          fmt::format("cannot make a folder to move the {} aside: {}", kind_.many, std::strerror(errno)));
    }
    parking_fd_ = platform::UniqueFd(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parking_fd_) {
      const int error = errno;
      ::rmdir(pattern.c_str());
      return std::unexpected(
          fmt::format("cannot open the folder to move the {} aside: {}", kind_.many, std::strerror(error)));
    }
    parking_ = pattern;
    return {};
  }

  // Into its place, never over what stands there now but the empty folder
  // a checkout leaves where the target records a nested repository.
  bool back_in_place(const Moved& moved) {
    auto folder = open_folder_of(workdir_, moved.names, true);
    if (!folder) return false;
    const char* name = moved.names.back().c_str();
    auto rename_back = [&] {
      if (::renameat2(parking_fd_.get(), moved.parked.c_str(), folder->get(), name, RENAME_NOREPLACE) == 0) return true;
      if (errno != EINVAL && errno != ENOSYS) return false;
      // A file system that cannot refuse to replace: looked at first.
      struct stat st {};
      if (::fstatat(folder->get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
        errno = EEXIST;
        return false;
      }
      return ::renameat(parking_fd_.get(), moved.parked.c_str(), folder->get(), name) == 0;
    };
    if (rename_back()) return true;
    if (errno != EEXIST || ::unlinkat(folder->get(), name, AT_REMOVEDIR) != 0) return false;
    return rename_back();
  }

  fs::path git_folder_;
  fs::path workdir_;
  Kind kind_;
  fs::path parking_;
  platform::UniqueFd parking_fd_;
  std::optional<fs::path>& recovery_folder_;
  std::vector<Moved> moved_;
};

// The paths of the nested repositories `repo`'s index records.
std::vector<std::string> gitlinks_in(git_repository* repo) {
  std::vector<std::string> out;
  git_index* raw = nullptr;
  if (git_repository_index(&raw, repo) != 0) {
    git_error_clear();
    return out;
  }
  GitPtr<git_index> index(raw);
  for (std::size_t i = 0; i < git_index_entrycount(index.get()); ++i) {
    const git_index_entry* entry = git_index_get_byindex(index.get(), i);
    if (entry->mode == GIT_FILEMODE_COMMIT) out.emplace_back(entry->path);
  }
  return out;
}

// Appends the paths under `prefix` where `target` and `known` differ, each
// once; either may be null (no folder there on that side). Folders both
// hold alike are not opened.
void differing_paths(git_repository* repo, const git_tree* target, const git_tree* known, const std::string& prefix,
                     std::vector<std::string>& out) {
  auto folder = [&](const git_tree_entry* entry) {
    git_tree* sub = nullptr;
    if (entry == nullptr || git_tree_entry_type(entry) != GIT_OBJECT_TREE ||
        git_tree_lookup(&sub, repo, git_tree_entry_id(entry)) != 0) {
      return GitPtr<git_tree>();
    }
    return GitPtr<git_tree>(sub);
  };
  const std::size_t count = target == nullptr ? 0 : git_tree_entrycount(target);
  for (std::size_t i = 0; i < count; ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(target, i);
    if (known_on_disk(known, entry)) continue;
    const std::string path = prefix + git_tree_entry_name(entry);
    const git_tree_entry* other = known == nullptr ? nullptr : git_tree_entry_byname(known, git_tree_entry_name(entry));
    const bool is_folder = git_tree_entry_type(entry) == GIT_OBJECT_TREE;
    const bool other_is_folder = other != nullptr && git_tree_entry_type(other) == GIT_OBJECT_TREE;
    if (!is_folder || (other != nullptr && !other_is_folder)) out.push_back(path);
    if (is_folder || other_is_folder) {
      const auto ours = is_folder ? folder(entry) : GitPtr<git_tree>();
      const auto theirs = folder(other);
      differing_paths(repo, ours.get(), theirs.get(), path + "/", out);
    }
  }
  const std::size_t known_count = known == nullptr ? 0 : git_tree_entrycount(known);
  for (std::size_t i = 0; i < known_count; ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(known, i);
    if (target != nullptr && git_tree_entry_byname(target, git_tree_entry_name(entry)) != nullptr) continue;
    const std::string path = prefix + git_tree_entry_name(entry);
    if (git_tree_entry_type(entry) != GIT_OBJECT_TREE) {
      out.push_back(path);
    } else if (const auto sub = folder(entry)) {
      differing_paths(repo, nullptr, sub.get(), path + "/", out);
    }
  }
}

bool is_file_entry(const git_tree_entry* entry) {
  return entry != nullptr && (git_tree_entry_filemode(entry) == GIT_FILEMODE_BLOB ||
                              git_tree_entry_filemode(entry) == GIT_FILEMODE_BLOB_EXECUTABLE);
}

// Removes the files among `paths` that the checkout rewrites with other
// bytes (a file in `known` and in `target` alike), never through a link,
// so that the checkout writes each afresh, as git does: truncating a file
// whose last write is still being flushed waits for the disk. Their bytes
// are in the capture.
void remove_before_rewriting(const fs::path& workdir, const git_tree* known, const git_tree* target,
                             const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    git_tree_entry* before = nullptr;
    git_tree_entry* after = nullptr;
    if (git_tree_entry_bypath(&before, known, path.c_str()) != 0) continue;
    GitPtr<git_tree_entry> owned_before(before);
    if (git_tree_entry_bypath(&after, target, path.c_str()) != 0) continue;
    GitPtr<git_tree_entry> owned_after(after);
    if (!is_file_entry(before) || !is_file_entry(after)) continue;
    auto full = safe_worktree_path(workdir, path);
    struct stat st {};
    if (!full || ::lstat(full->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    (void)::unlink(full->c_str());
  }
  git_error_clear();
}

// The files and links of `tree` that nothing stands for on disk under
// `workdir`: gone, or below a folder that is gone.
void missing_files(git_tree* tree, const fs::path& workdir, std::vector<std::string>& out) {
  struct Walk {
    const fs::path& workdir;
    std::vector<std::string>& out;
  } walk{workdir, out};
  git_tree_walk(
      tree, GIT_TREEWALK_PRE,
      [](const char* root, const git_tree_entry* entry, void* payload) -> int {
        auto& w = *static_cast<Walk*>(payload);
        const git_filemode_t mode = git_tree_entry_filemode(entry);
        if (mode == GIT_FILEMODE_COMMIT) return 1;
        // Below a folder that is gone or stands as another kind of thing,
        // nothing is there either.
        if (mode == GIT_FILEMODE_TREE) return 0;
        const std::string path = std::string(root) + git_tree_entry_name(entry);
        struct stat st {};
        if (::lstat((w.workdir / path).c_str(), &st) != 0) w.out.push_back(path);
        return 0;
      },
      &walk);
  git_error_clear();
}

// `known`, when given, is the tree a capture has just found on disk: the
// screens and the checkout then look only at the paths where the target
// differs, instead of every file of the target.
int checkout_screened(git_repository* repo, const git_object* target, const git_tree* baseline, const git_tree* known,
                      bool remove_untracked, std::string& screen_error, std::optional<fs::path>& recovery_folder) {
  std::vector<std::string> nested;
  git_object* peeled = nullptr;
  if (int rc = git_object_peel(&peeled, target, GIT_OBJECT_TREE); rc != 0) return rc;
  GitPtr<git_object> tree(peeled);
  // The paths the index keeps out of the worktree (a sparse checkout): their
  // files are neither written nor taken away, as git leaves them.
  std::set<std::string> kept_out;
  if (git_index* raw = nullptr; git_repository_index(&raw, repo) == 0) {
    GitPtr<git_index> index(raw);
    kept_out = skip_worktree_paths(index.get());
  } else {
    git_error_clear();
  }
  auto left_alone = [&](const std::string& path) { return workspace::is_zorv_path(path) || kept_out.contains(path); };
  std::vector<std::string> only;
  // Over a tree known to be on disk, or from a baseline the worktree held:
  // only the paths where the target differs are written. From a baseline,
  // what the user changed elsewhere since stays as they left it (a forced
  // checkout of every path would put each changed file back); what is
  // missing there (taken away, or a link the screens below removed) comes
  // back.
  if (const git_tree* from = known != nullptr ? known : baseline; from != nullptr) {
    differing_paths(repo, reinterpret_cast<git_tree*>(peeled), from, "", only);
    // `.zorv` is left as it is by every checkout, as are the paths kept out.
    std::erase_if(only, left_alone);
    // The disk already holds the target.
    if (only.empty() && known != nullptr) return 0;
  }
  const char* workdir = git_repository_workdir(repo);
  if (workdir != nullptr) {
    // The screen and the rescue judge ignored paths on the same index: what
    // the screen leaves for the rescue, the rescue moves.
    auto index = open_repository_index(repo);
    if (!index) {
      screen_error = index.error();
      return -1;
    }
    if (auto r = screen(repo, index->get(), reinterpret_cast<git_tree*>(peeled), known, workdir, ""); !r) {
      screen_error = r.error();
      return -1;
    }
    if (auto r = IgnoredRescue(repo, index->get(), workdir, recovery_folder)
                     .walk(reinterpret_cast<git_tree*>(peeled), known, "");
        !r) {
      screen_error = r.error();
      return -1;
    }
    if (auto r = replace_changed_kinds(repo, reinterpret_cast<git_tree*>(peeled), known, workdir, "", nested); !r) {
      screen_error = r.error();
      return -1;
    }
    // The repositories nested in the worktree are left as they are, files
    // and all, whether the target records them or not, as git leaves them.
    // Over a capture, the repository's own index is the capture index.
    for (auto& path : known != nullptr ? gitlinks_in(repo) : captured_nested_repositories(repo)) {
      nested.push_back(std::move(path));
    }
    std::erase_if(nested, [&](const std::string& path) {
      std::error_code ec;
      return !fs::exists(fs::path(workdir) / path / ".git", ec);
    });
    std::sort(nested.begin(), nested.end());
    nested.erase(std::unique(nested.begin(), nested.end()), nested.end());
  }
  if (known == nullptr && baseline != nullptr) {
    if (workdir != nullptr) {
      missing_files(reinterpret_cast<git_tree*>(peeled), fs::path(workdir), only);
      std::erase_if(only, left_alone);
    }
    if (only.empty()) return 0;
  }
  std::sort(only.begin(), only.end());
  only.erase(std::unique(only.begin(), only.end()), only.end());
  git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
  options.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_RECREATE_MISSING | (remove_untracked ? GIT_CHECKOUT_REMOVE_UNTRACKED : 0);
  // A link that appears where a file is written after the screen (an agent
  // is still running) makes the write fail instead of landing elsewhere.
  options.file_open_flags = O_CREAT | O_TRUNC | O_WRONLY | O_NOFOLLOW;
  // A capture stores each file's bytes as they are on disk, so the worktree
  // holds the bytes its commits hold: a checkpoint's or a WIP's are given
  // back as they were, and a commit's (an import) are not turned into other
  // line endings or expanded keywords that the next capture would record
  // as the session's own change.
  options.disable_filters = 1;
  // Checkpoints never hold `.zorv`, so a checkout leaves that folder as it
  // is on disk (and in the index): files the project tracks there survive.
  // The negations come first: the library takes the first pattern that
  // matches.
  char not_zorv[] = "!.zorv";
  char not_zorv_all[] = "!.zorv/**";
  char everything[] = "*";
  std::vector<char*> paths = {not_zorv, not_zorv_all};
  // The paths kept out of the worktree are left as they are.
  std::vector<std::string> kept;
  for (const auto& path : kept_out) {
    std::string negated = "!";
    for (const char c : path) {
      if (c == '*' || c == '?' || c == '[' || c == '\\') negated += '\\';  // the name, not a pattern
      negated += c;
    }
    kept.push_back(std::move(negated));
  }
  for (auto& negated : kept) paths.push_back(negated.data());
  paths.push_back(everything);
  options.paths = git_strarray{paths.data(), paths.size()};
  std::vector<char*> only_paths;
  if (!only.empty()) {
    for (auto& path : only) only_paths.push_back(path.data());
    options.paths = git_strarray{only_paths.data(), only_paths.size()};
    options.checkout_strategy |= GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
  }
  // The capture index in hand is the one the capture has just written, or
  // the one the checkout before has updated: it is not read again, and the
  // caller writes it once, with its cache of trees.
  if (known != nullptr) options.checkout_strategy |= GIT_CHECKOUT_NO_REFRESH | GIT_CHECKOUT_DONT_WRITE_INDEX;
  options.baseline = const_cast<git_tree*>(baseline);
  if (workdir != nullptr && known != nullptr) {
    remove_before_rewriting(workdir, known, reinterpret_cast<git_tree*>(peeled), only);
  }
  const fs::path worktree = workdir == nullptr ? fs::path() : fs::path(workdir);
  // The copies the program placed (a stored .env) are no checkpoint's: they
  // stay as they are, unless the target holds an entry of that path itself.
  EntriesAside copies(repo, worktree, {"copies", "copied file", "copied files"}, recovery_folder);
  if (workdir != nullptr) {
    if (auto r = copies.move(environment::copies_the_tree_lacks(repo, reinterpret_cast<git_tree*>(peeled))); !r) {
      screen_error = r.error();
      return -1;
    }
  }
  EntriesAside aside(repo, worktree, {"nested", "nested repository", "nested repositories"}, recovery_folder);
  if (auto r = aside.move(nested); !r) {
    screen_error = r.error();
    return -1;
  }
  const int rc = git_checkout_tree(repo, target, &options);
  auto nested_back = aside.put_back();
  auto copies_back = copies.put_back();
  if (rc != 0) return rc;
  if (!nested_back || !copies_back) {
    screen_error = !nested_back ? nested_back.error() : copies_back.error();
    return -1;
  }
  return rc;
}

}  // namespace

std::expected<void, std::string> put_recovered_back(const fs::path& workdir, const fs::path& recovery_folder) {
  std::vector<std::string> stayed;
  std::vector<fs::path> folders;
  std::error_code ec;
  const std::string prefix = recovery_folder.generic_string() + "/";
  auto it = fs::recursive_directory_iterator(recovery_folder, ec);
  if (ec) return std::unexpected(fmt::format("cannot list {}: {}", recovery_folder.string(), ec.message()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("cannot list {}: {}", recovery_folder.string(), ec.message()));
    const fs::path at = it->path();
    std::error_code kind_ec;
    // A nested repository went aside whole, and comes back whole.
    if (it->is_directory(kind_ec) && !it->is_symlink(kind_ec) && !fs::exists(fs::symlink_status(at / ".git", kind_ec))) {
      folders.push_back(at);
      continue;
    }
    if (it->is_directory(kind_ec)) it.disable_recursion_pending();
    const std::string relative = at.generic_string().substr(prefix.size());
    const auto names = path_names(relative);
    if (!names) {
      stayed.push_back(relative);
      continue;
    }
    auto folder = open_folder_of(workdir, *names, true);
    if (!folder || ::renameat2(AT_FDCWD, at.c_str(), folder->get(), names->back().c_str(), RENAME_NOREPLACE) != 0) {
      stayed.push_back(relative);
    }
  }
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) ::rmdir(folder->c_str());
  if (!stayed.empty()) {
    return std::unexpected(fmt::format("{} kept in {}", fmt::join(stayed, ", "), recovery_folder.string()));
  }
  ::rmdir(recovery_folder.c_str());
  return {};
}

int checkout_forced(git_repository* repo, const git_object* target, std::string& screen_error) {
  std::optional<fs::path> recovery_folder;
  return checkout_screened(repo, target, nullptr, nullptr, true, screen_error, recovery_folder);
}

int checkout_captured_forced(git_repository* repo, const git_object* target, std::string& screen_error,
                             std::optional<fs::path>& recovery_folder) {
  return checkout_screened(repo, target, nullptr, nullptr, true, screen_error, recovery_folder);
}

int checkout_forced_over_capture(git_repository* capture_repo, const git_object* target, const git_tree* captured,
                                 std::string& screen_error, std::optional<fs::path>& recovery_folder) {
  return checkout_screened(capture_repo, target, nullptr, captured, true, screen_error, recovery_folder);
}

int checkout_keeping_untracked(git_repository* repo, const git_object* target, const git_tree* on_disk,
                               std::string& screen_error, std::optional<fs::path>& recovery_folder) {
  // The lines it follows hold checkpoints, and captures rewritten onto a
  // base: their files are written back as a restore writes them.
  return checkout_screened(repo, target, on_disk, nullptr, false, screen_error, recovery_folder);
}

}  // namespace quaverlin::substrate::worktree
