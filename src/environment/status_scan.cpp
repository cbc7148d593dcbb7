#include "environment/status_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "environment/head_index.hpp"

namespace quaverlin::environment {
namespace {

// One thread for this many entries, up to a limit: git's own rule for its
// stat pass.
constexpr std::size_t kEntriesPerThread = 500;
constexpr std::size_t kMostThreads = 20;

// A tracked folder: its files (by index position) and its subfolders.
struct Folder {
  std::string path;  // "" for the top, else without a trailing '/'
  std::vector<const git_index_entry*> files;
  std::vector<std::string> subfolders;
};

// What one folder's scan found; `unsure` stops the whole scan.
struct FolderResult {
  std::vector<std::string> paths;
  bool unsure = false;
};

// The entry's content is on disk when the file is the one the entry was
// taken from: same kind, mode, size, times and inode, written before the
// index.
bool holds_entry(const git_index_entry& entry, const struct stat& st, const struct timespec& index_written) {
  const bool link = entry.mode == GIT_FILEMODE_LINK;
  if (link ? !S_ISLNK(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  if (!link && ((st.st_mode & S_IXUSR) != 0) != (entry.mode == GIT_FILEMODE_BLOB_EXECUTABLE)) return false;
  if (static_cast<std::uint32_t>(st.st_size) != entry.file_size) return false;
  if (!entry_size_known(entry)) return false;
  if (entry_written_as_racy(entry, index_written)) return false;
  return static_cast<std::int32_t>(st.st_mtim.tv_sec) == entry.mtime.seconds &&
         static_cast<std::uint32_t>(st.st_mtim.tv_nsec) == entry.mtime.nanoseconds &&
         static_cast<std::int32_t>(st.st_ctim.tv_sec) == entry.ctime.seconds &&
         static_cast<std::uint32_t>(st.st_ctim.tv_nsec) == entry.ctime.nanoseconds &&
         static_cast<std::uint32_t>(st.st_ino) == entry.ino;
}

std::string joined(const std::string& folder, std::string_view name) {
  return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

bool is_folder(int dir_fd, const dirent& d) {
  if (d.d_type != DT_UNKNOWN) return d.d_type == DT_DIR;
  struct stat st {};
  return ::fstatat(dir_fd, d.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Runs on several threads at once: it reads the entries it is given and
// never calls the library.
FolderResult scan_folder(int top_fd, const Folder& folder, const struct timespec& index_written) {
  FolderResult out;
  auto all_files_gone = [&] {
    for (const git_index_entry* entry : folder.files) out.paths.emplace_back(entry->path);
  };
  const int fd = folder.path.empty() ? ::dup(top_fd)
                                     : ::openat(top_fd, folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A folder gone takes its files with it; its subfolders are scanned
    // (and found gone) on their own. Anything else in its place is the
    // library's to judge.
    if (errno == ENOENT) {
      all_files_gone();
    } else {
      out.unsure = true;
    }
    return out;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    out.unsure = true;
    return out;
  }
  enum class Tracked { file, seen_file, folder };
  struct Name {
    Tracked kind;
    const git_index_entry* entry;
  };
  const std::size_t skip = folder.path.empty() ? 0 : folder.path.size() + 1;
  std::unordered_map<std::string_view, Name> tracked;
  tracked.reserve(folder.files.size() + folder.subfolders.size());
  for (const git_index_entry* entry : folder.files) {
    tracked.emplace(std::string_view(entry->path).substr(skip), Name{Tracked::file, entry});
  }
  for (const auto& name : folder.subfolders) tracked.emplace(name, Name{Tracked::folder, nullptr});
  std::size_t seen_files = 0;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    if (name == ".git") {
      // The work tree's own link to its repository; anywhere below, a
      // repository of its own.
      if (folder.path.empty()) continue;
      out.unsure = true;
      break;
    }
    const auto found = tracked.find(name);
    if (found == tracked.end()) {
      // Untracked: whether an ignore rule covers it is the library's call.
      out.paths.push_back(joined(folder.path, name));
      continue;
    }
    if (found->second.kind == Tracked::folder) {
      if (!is_folder(::dirfd(dir), *d)) {
        out.unsure = true;
        break;
      }
      continue;
    }
    if (found->second.kind == Tracked::seen_file) continue;
    found->second.kind = Tracked::seen_file;
    ++seen_files;
    const git_index_entry* entry = found->second.entry;
    struct stat st {};
    if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !holds_entry(*entry, st, index_written)) {
      out.paths.emplace_back(entry->path);
    }
  }
  ::closedir(dir);
  if (!out.unsure && seen_files != folder.files.size()) {
    for (const auto& [name, known] : tracked) {
      if (known.kind == Tracked::file) out.paths.emplace_back(known.entry->path);
    }
  }
  return out;
}

// The tracked folders of `index`, the top first; none when an entry is not
// a plain file or link at stage 0 (the library's walk judges those).
std::optional<std::vector<Folder>> tracked_folders(git_index* index) {
  std::map<std::string, Folder, std::less<>> folders;
  folders[""];
  for (std::size_t i = 0; i < git_index_entrycount(index); ++i) {
    const git_index_entry* entry = git_index_get_byindex(index, i);
    if (git_index_entry_stage(entry) != 0) return std::nullopt;
    if (entry->mode != GIT_FILEMODE_BLOB && entry->mode != GIT_FILEMODE_BLOB_EXECUTABLE &&
        entry->mode != GIT_FILEMODE_LINK) {
      return std::nullopt;
    }
    const std::string_view path = entry->path;
    const auto slash = path.rfind('/');
    const std::string parent(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash));
    auto [it, added] = folders.try_emplace(parent);
    it->second.files.push_back(entry);
    // Each new folder is named in its parent, up to the first known one.
    for (std::string child = parent; added && !child.empty();) {
      it->second.path = child;
      const auto up = child.rfind('/');
      const std::string above = up == std::string::npos ? std::string() : child.substr(0, up);
      auto [parent_it, parent_added] = folders.try_emplace(above);
      parent_it->second.subfolders.push_back(child.substr(up == std::string::npos ? 0 : up + 1));
      it = parent_it;
      added = parent_added;
      child = above;
    }
  }
  std::vector<Folder> out;
  out.reserve(folders.size());
  for (auto& [path, folder] : folders) out.push_back(std::move(folder));
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> paths_to_examine(git_repository* repo, git_index* index,
                                                        const struct timespec& index_written) {
  const char* workdir = git_repository_workdir(repo);
  if (workdir == nullptr) return std::nullopt;
  auto folders = tracked_folders(index);
  if (!folders) return std::nullopt;
  const int top_fd = ::open(workdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top_fd < 0) return std::nullopt;
  // The folders go to several threads, as git spreads its own stat pass:
  // the time is the kernel's, and its lookups run side by side.
  std::vector<FolderResult> results(folders->size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < folders->size(); i = next++) results[i] = scan_folder(top_fd, (*folders)[i], index_written);
  };
  const std::size_t threads =
      std::clamp<std::size_t>(git_index_entrycount(index) / kEntriesPerThread, 1, std::min(kMostThreads, folders->size()));
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
  }
  ::close(top_fd);
  std::vector<std::string> paths;
  for (auto& result : results) {
    if (result.unsure) return std::nullopt;
    for (auto& path : result.paths) paths.push_back(std::move(path));
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace quaverlin::environment
