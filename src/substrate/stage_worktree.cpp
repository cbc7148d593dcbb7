#include "substrate/stage_worktree.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <git2/sys/repository.h>

#include "environment/copied_files.hpp"
#include "environment/git_cli.hpp"
#include "environment/git_library.hpp"
#include "environment/head_index.hpp"
#include "environment/index_at_capture.hpp"
#include "environment/status_scan.hpp"
#include "environment/worktree_objects.hpp"
#include "logging/logger.hpp"
#include "substrate/checkpoint/tool_run_reach.hpp"
#include "substrate/refs.hpp"
#include "substrate/workspace/workspace_status.hpp"
#include "substrate/worktree/checkpoint_staging.hpp"
#include "substrate/worktree/staging.hpp"

namespace quaverlin::substrate {

namespace fs = std::filesystem;

namespace {

// A file that a process keeps writing is read again this many times before
// its last read is taken as it is.
constexpr int kReads = 5;

// How many times the files read are checked again together, and the
// changed ones read again, before those still changing are taken as read.
constexpr int kRounds = 5;

// The capture index beside the worktree's own index, in the worktree's git
// folder (which the worktree's files never reach).

std::function<void(std::string_view)>& before_read_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void before_read(const char* path) {
  if (const auto& hook = before_read_hook()) hook(path);
}

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

bool has_filter_driver(git_repository* repo, const char* path) {
  const char* value = nullptr;
  if (git_attr_get(&value, repo, 0, path, "filter") != 0) return false;
  return git_attr_value(value) == GIT_ATTR_VALUE_STRING;
}

int os_failure(const std::string& what, int error) {
  git_error_set_str(GIT_ERROR_OS, fmt::format("{}: {}", what, std::generic_category().message(error)).c_str());
  return -1;
}

// One read of a file's bytes (a link's target for a link), with the file's
// state before and after the read; never follows a link.
struct OneRead {
  std::string bytes;
  struct stat before {};
  struct stat after {};
};

int read_once(const std::string& full, OneRead& out) {
  if (::lstat(full.c_str(), &out.before) != 0) return errno;
  out.bytes.clear();
  if (S_ISLNK(out.before.st_mode)) {
    std::string target(static_cast<std::size_t>(out.before.st_size) + 1, '\0');
    const ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
    if (n < 0) return errno;
    target.resize(static_cast<std::size_t>(n));
    out.bytes = std::move(target);
  } else {
    const int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    out.bytes.reserve(static_cast<std::size_t>(out.before.st_size));
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int error = errno;
        ::close(fd);
        return error;
      }
      if (n == 0) break;
      out.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  if (::lstat(full.c_str(), &out.after) != 0) return errno;
  return 0;
}

git_index_time index_time(const struct timespec& t) {
  return git_index_time{static_cast<std::int32_t>(t.tv_sec), static_cast<std::uint32_t>(t.tv_nsec)};
}

// The state each file had when it was read (a settled read), by path.
using ReadStates = std::map<std::string, struct stat>;

// How files are read into the index.
struct ReadRules {
  bool executable_bit = true;  // the repository takes it from the disk
  OversizedFiles oversized = OversizedFiles::kept;
};

void note_still_changing(StagedWorktree& staged, const std::string& path) {
  if (std::find(staged.still_changing.begin(), staged.still_changing.end(), path) == staged.still_changing.end()) {
    staged.still_changing.push_back(path);
  }
}

// The size check of an entry the library staged itself (a filtered file, a
// nested repository): an oversized blob is noted and its file times are
// dropped, so the next staging reads it again.
int check_library_staged_size(git_repository* repo, git_index* index, const char* path, StagedWorktree& staged) {
  const git_index_entry* added = git_index_get_bypath(index, path, 0);
  if (added == nullptr || added->mode == GIT_FILEMODE_COMMIT) return 0;
  git_odb* raw = nullptr;
  if (git_repository_odb(&raw, repo) != 0) return 0;
  environment::GitPtr<git_odb> odb(raw);
  std::size_t size = 0;
  git_object_t type{};
  if (git_odb_read_header(&size, &type, odb.get(), &added->id) != 0 || size <= kProviderBlobLimit) return 0;
  staged.oversized.push_back({path, size});
  git_index_entry timeless = *added;
  timeless.ctime = {};
  timeless.mtime = {};
  timeless.file_size = 0;
  return git_index_add(index, &timeless);
}

// What `add_nested_repository` answers for a folder that does not open as a
// repository: nothing of it is staged.
constexpr int kNotARepository = 1;

// A git repository inside the worktree, staged as git stages it: an entry
// of mode 160000 naming the commit its HEAD stands on. One without a commit
// is left out (git refuses to add it); a folder that is no repository
// answers `kNotARepository`.
int add_nested_repository(git_index* index, const std::string& full, const std::string& path, StagedWorktree& staged) {
  git_repository* raw = nullptr;
  if (git_repository_open_ext(&raw, full.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
    git_error_clear();
    return kNotARepository;
  }
  environment::GitPtr<git_repository> nested(raw);
  git_oid head{};
  if (git_reference_name_to_id(&head, nested.get(), "HEAD") != 0) {
    git_error_clear();
    git_index_remove_bypath(index, path.c_str());
    return 0;
  }
  const git_index_entry* existing = git_index_get_bypath(index, path.c_str(), 0);
  if (existing != nullptr && existing->mode == GIT_FILEMODE_COMMIT && git_oid_equal(&existing->id, &head)) return 0;
  git_index_entry entry{};
  entry.path = path.c_str();
  entry.mode = GIT_FILEMODE_COMMIT;
  entry.id = head;
  if (int rc = git_index_add(index, &entry); rc != 0) return rc;
  if (std::find(staged.nested_repositories.begin(), staged.nested_repositories.end(), path) ==
      staged.nested_repositories.end()) {
    staged.nested_repositories.push_back(path);
  }
  return 0;
}

// The blob of `bytes`, hashed first and written only when the object store
// lacks it: most files read are already stored.
int write_blob_if_missing(git_repository* repo, const std::string& bytes, git_oid& id) {
  if (int rc = git_odb_hash(&id, bytes.data(), bytes.size(), GIT_OBJECT_BLOB); rc != 0) return rc;
  git_odb* raw = nullptr;
  if (int rc = git_repository_odb(&raw, repo); rc != 0) return rc;
  environment::GitPtr<git_odb> odb(raw);
  if (git_odb_exists(odb.get(), &id) == 1) return 0;
  return git_odb_write(&id, odb.get(), bytes.data(), bytes.size(), GIT_OBJECT_BLOB);
}

// The blob of a regular file too large to hold in memory, streamed into the
// object store as it is read, with the file's state before and after. A
// file whose size moved while it was read (the stream is sized beforehand)
// is read again; false, with `error` set on a failure of the store, when no
// read got the whole file.
bool stream_blob(git_repository* repo, const std::string& full, git_oid& id, OneRead& read, bool& settled, int& error) {
  git_odb* raw = nullptr;
  if (error = git_repository_odb(&raw, repo); error != 0) return false;
  environment::GitPtr<git_odb> odb(raw);
  for (int attempt = 0; attempt < kReads; ++attempt) {
    // What cannot be opened here is left to the plain read, which tells a
    // file that went from a failure.
    if (::lstat(full.c_str(), &read.before) != 0 || !S_ISREG(read.before.st_mode)) return false;
    const int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const auto size = static_cast<std::uint64_t>(read.before.st_size);
    git_odb_stream* stream_raw = nullptr;
    if (error = git_odb_open_wstream(&stream_raw, odb.get(), size, GIT_OBJECT_BLOB); error != 0) {
      ::close(fd);
      return false;
    }
    std::unique_ptr<git_odb_stream, decltype(&git_odb_stream_free)> stream(stream_raw, git_odb_stream_free);
    std::uint64_t left = size;
    char buffer[65536];
    bool whole = true;
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = os_failure(full, errno);
        ::close(fd);
        return false;
      }
      if (n == 0) break;
      if (static_cast<std::uint64_t>(n) > left) {
        whole = false;  // it grew
        break;
      }
      if (error = git_odb_stream_write(stream.get(), buffer, static_cast<std::size_t>(n)); error != 0) {
        ::close(fd);
        return false;
      }
      left -= static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    if (!whole || left != 0) continue;
    if (error = git_odb_stream_finalize_write(&id, stream.get()); error != 0) return false;
    if (::lstat(full.c_str(), &read.after) != 0) {
      error = os_failure(full, errno);
      return false;
    }
    settled = same_file_state(read.before, read.after);
    return true;
  }
  return false;
}

// Whether the repository takes a file's executable bit from the disk
// (core.fileMode, true unless set otherwise).
bool trusts_executable_bit(git_repository* repo) {
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) != 0) {
    git_error_clear();
    return true;
  }
  environment::GitPtr<git_config> config(raw);
  int trusted = 1;
  if (git_config_get_bool(&trusted, config.get(), "core.filemode") != 0) git_error_clear();
  return trusted != 0;
}

// The mode a regular file is recorded with. Where the executable bit is not
// trusted, git keeps the mode of the file's entry, and a new file is 100644.
git_filemode_t regular_file_mode(git_index* index, const char* path, const struct stat& st, bool executable_bit) {
  if (executable_bit) return (st.st_mode & S_IXUSR) != 0 ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
  const git_index_entry* existing = git_index_get_bypath(index, path, 0);
  if (existing != nullptr && existing->mode == GIT_FILEMODE_BLOB_EXECUTABLE) return GIT_FILEMODE_BLOB_EXECUTABLE;
  return GIT_FILEMODE_BLOB;
}

// An entry git keeps out of the worktree (skip-worktree): its content is
// the entry's, whatever the disk holds.
bool kept_out_of_worktree(const git_index_entry& entry) {
  return (entry.flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE) != 0;
}

bool kept_out_of_worktree(git_index* index, const char* path) {
  const git_index_entry* entry = git_index_get_bypath(index, path, 0);
  return entry != nullptr && kept_out_of_worktree(*entry);
}

std::vector<std::string> links_git_keeps(const std::string& workdir, const std::vector<std::string>& links);
int add_as_on_disk(git_repository* repo, git_index* index, const std::string& workdir, const char* path,
                   StagedWorktree& staged, ReadStates& reads, const ReadRules& rules);

bool holds_dot_git(const std::string& full) {
  struct stat st {};
  return ::lstat((full + "/.git").c_str(), &st) == 0;
}

// Whether the ignore rules cover `path` (a folder's ending in '/').
std::expected<bool, int> is_ignored(git_repository* repo, const std::string& path) {
  int ignored = 0;
  if (int rc = git_ignore_path_is_ignored(&ignored, repo, path.c_str()); rc != 0) return std::unexpected(rc);
  return ignored != 0;
}

// A folder holding a `.git` that does not open as a repository (an empty
// `.git` folder, a gitfile whose target is gone), which the library reports
// as one entry and never enters: git takes it for an ordinary folder, and so
// does this walk. Links are never followed, every entry named `.git` is
// passed over, what the ignore rules cover is left out, and each file goes
// through `add_as_on_disk`; a folder within that is a repository is staged
// as one.
int add_as_ordinary_folder(git_repository* repo, git_index* index, const std::string& workdir,
                           const std::string& folder, StagedWorktree& staged, ReadStates& reads,
                           const ReadRules& rules) {
  std::vector<std::string> folders{folder};
  while (!folders.empty()) {
    const std::string current = std::move(folders.back());
    folders.pop_back();
    const std::string full = workdir + current;
    const int fd = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
      return os_failure(full, errno);
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      const int error = errno;
      ::close(fd);
      return os_failure(full, error);
    }
    std::vector<std::string> names;
    while (const dirent* d = ::readdir(dir)) {
      const std::string_view name = d->d_name;
      // git refuses a path with a `.git` part in any case.
      if (name == "." || name == ".." || ::strcasecmp(d->d_name, ".git") == 0) continue;
      names.emplace_back(name);
    }
    ::closedir(dir);
    for (const auto& name : names) {
      const std::string path = current + "/" + name;
      const std::string entry_full = workdir + path;
      struct stat st {};
      if (::lstat(entry_full.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        auto ignored = is_ignored(repo, path + "/");
        if (!ignored) return ignored.error();
        if (*ignored) continue;
        int rc = holds_dot_git(entry_full) ? add_nested_repository(index, entry_full, path, staged) : kNotARepository;
        if (rc < 0) return rc;
        if (rc == kNotARepository) folders.push_back(path);
        continue;
      }
      if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
      auto ignored = is_ignored(repo, path);
      if (!ignored) return ignored.error();
      // The library follows a link to a folder into folder-only rules; git
      // does not.
      if (*ignored && (!S_ISLNK(st.st_mode) || links_git_keeps(workdir, {path}).empty())) continue;
      if (int rc = add_as_on_disk(repo, index, workdir, path.c_str(), staged, reads, rules); rc != 0) return rc;
    }
  }
  return 0;
}

// A folder at `folder`, staged as git stages it: a repository as one entry,
// one holding a `.git` that does not open as an ordinary folder.
int add_folder(git_repository* repo, git_index* index, const std::string& workdir, const std::string& folder,
               StagedWorktree& staged, ReadStates& reads, const ReadRules& rules) {
  const std::string full = workdir + folder;
  const int rc = add_nested_repository(index, full, folder, staged);
  if (rc != kNotARepository) return rc;
  if (!holds_dot_git(full)) return 0;
  return add_as_ordinary_folder(repo, index, workdir, folder, staged, reads, rules);
}

// Adds the file at `path` with its bytes as they are on disk.
int add_as_on_disk(git_repository* repo, git_index* index, const std::string& workdir, const char* path,
                   StagedWorktree& staged, ReadStates& reads, const ReadRules& rules) {
  reads.erase(path);
  if (kept_out_of_worktree(index, path)) return 0;
  // The library names an untracked nested repository as a folder ("dir/").
  if (std::string_view name = path; name.ends_with('/')) {
    return add_folder(repo, index, workdir, std::string(name.substr(0, name.size() - 1)), staged, reads, rules);
  }
  const std::string full = workdir + path;
  struct stat first {};
  if (::lstat(full.c_str(), &first) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      git_index_remove_bypath(index, path);
      return 0;
    }
    return os_failure(full, errno);
  }
  if (S_ISDIR(first.st_mode)) return add_folder(repo, index, workdir, path, staged, reads, rules);
  if (S_ISREG(first.st_mode) && has_filter_driver(repo, path)) {
    before_read(path);
    if (int rc = git_index_add_bypath(index, path); rc != 0) return rc;
    // The library read it after `first`: a file that held still since held
    // what was read.
    reads[path] = first;
    return check_library_staged_size(repo, index, path, staged);
  }
  if (!S_ISREG(first.st_mode) && !S_ISLNK(first.st_mode)) return 0;
  OneRead read;
  bool settled = false;
  git_index_entry entry{};
  std::uint64_t size = 0;
  bool streamed = false;
  // A file past the limit is never held in memory: a checkpoint, which
  // refuses it, takes its size alone, and a capture that keeps its bytes
  // streams them into the object store.
  if (S_ISREG(first.st_mode) && static_cast<std::uint64_t>(first.st_size) > kProviderBlobLimit) {
    if (rules.oversized == OversizedFiles::noted) {
      staged.oversized.push_back({path, static_cast<std::size_t>(first.st_size)});
      return 0;
    }
    int error = 0;
    before_read(path);
    streamed = stream_blob(repo, full, entry.id, read, settled, error);
    if (error != 0) return error;
    size = static_cast<std::uint64_t>(read.before.st_size);
  }
  for (int attempt = 0; !streamed && attempt < kReads && !settled; ++attempt) {
    before_read(path);
    if (int error = read_once(full, read); error != 0) {
      if (error == ENOENT || error == ENOTDIR) {
        git_index_remove_bypath(index, path);
        return 0;
      }
      return os_failure(full, error);
    }
    settled = same_file_state(read.before, read.after);
  }
  if (!streamed) {
    if (int rc = write_blob_if_missing(repo, read.bytes, entry.id); rc != 0) return rc;
    size = read.bytes.size();
  }
  entry.path = path;
  entry.mode = S_ISLNK(read.before.st_mode) ? GIT_FILEMODE_LINK
                                            : regular_file_mode(index, path, read.before, rules.executable_bit);
  entry.file_size = static_cast<std::uint32_t>(size);
  const bool oversized = size > kProviderBlobLimit;
  if (oversized) staged.oversized.push_back({path, static_cast<std::size_t>(size)});
  // A file still being written keeps no file times, so the next capture
  // reads it again; so does an oversized one, to be refused again.
  if (settled) reads[path] = read.after;
  if (settled && !oversized) {
    entry.ctime = index_time(read.before.st_ctim);
    entry.mtime = index_time(read.before.st_mtim);
    entry.dev = static_cast<std::uint32_t>(read.before.st_dev);
    entry.ino = static_cast<std::uint32_t>(read.before.st_ino);
    entry.uid = read.before.st_uid;
    entry.gid = read.before.st_gid;
  } else if (!settled) {
    note_still_changing(staged, path);
  }
  return git_index_add(index, &entry);
}

// The files the program copied into the worktree are left out, whatever
// the ignore rules say: they are the project's, never the session's work. A
// listed path HEAD holds (the project tracks it since) is staged as any
// other file: what the session changed there is its work. A copy left out
// is neither too large for a checkpoint nor still changing in one.
int leave_out_copied_files(git_repository* repo, git_index* index, StagedWorktree& staged, bool& touched) {
  const auto copied = environment::copies_head_lacks(repo);
  if (copied.empty()) return 0;
  touched = true;
  for (const auto& path : copied) (void)git_index_remove_bypath(index, path.c_str());
  std::erase_if(staged.oversized, [&](const OversizedBlob& blob) { return copied.contains(blob.path); });
  std::erase_if(staged.still_changing, [&](const std::string& path) { return copied.contains(path); });
  return 0;
}

// The capture index's entries within the reach of a tool running in the
// worktree, as the last capture left them (paths owned here).
struct HeldEntries {
  checkpoint::PathReach reach;
  std::vector<git_index_entry> entries;
  std::vector<std::string> paths;
};

HeldEntries hold_running_tools_reach(git_index* index, const fs::path& worktree) {
  HeldEntries held{checkpoint::reach_of_running_tools(worktree), {}, {}};
  if (!held.reach) return held;
  for (std::size_t i = 0; i < git_index_entrycount(index); ++i) {
    const git_index_entry* entry = git_index_get_byindex(index, i);
    if (GIT_INDEX_ENTRY_STAGE(entry) != 0 || !held.reach(entry->path)) continue;
    held.entries.push_back(*entry);
    held.paths.emplace_back(entry->path);
  }
  return held;
}

// While a tool runs in the worktree, what it writes there is neither new nor
// changed work: its reach is staged back as the last capture left it.
int keep_running_tools_reach(git_index* index, HeldEntries& held, StagedWorktree& staged, bool& touched) {
  if (!held.reach) return 0;
  std::vector<std::string> staged_now;
  for (std::size_t i = 0; i < git_index_entrycount(index); ++i) {
    const git_index_entry* entry = git_index_get_byindex(index, i);
    if (held.reach(entry->path)) staged_now.emplace_back(entry->path);
  }
  for (const auto& path : staged_now) (void)git_index_remove_bypath(index, path.c_str());
  for (std::size_t i = 0; i < held.entries.size(); ++i) {
    held.entries[i].path = held.paths[i].c_str();
    if (int rc = git_index_add(index, &held.entries[i]); rc != 0) return rc;
  }
  touched = touched || !staged_now.empty() || !held.entries.empty();
  std::erase_if(staged.oversized, [&](const OversizedBlob& blob) { return held.reach(blob.path); });
  std::erase_if(staged.still_changing, [&](const std::string& path) { return held.reach(path); });
  return 0;
}

// The user's entries kept out of the worktree are the capture index's too,
// mark and all, so that the staging leaves them as the user's index holds
// them; an entry the user no longer keeps out loses its file times, and the
// staging reads its file again.
int follow_skip_worktree(git_index* user, git_index* capture, bool& touched) {
  const auto kept_out = skip_worktree_paths(user);
  std::vector<git_index_entry> changed;
  std::vector<std::string> paths;
  for (const auto& path : kept_out) {
    const git_index_entry* theirs = git_index_get_bypath(user, path.c_str(), 0);
    const git_index_entry* ours = git_index_get_bypath(capture, path.c_str(), 0);
    if (ours != nullptr && kept_out_of_worktree(*ours) && ours->mode == theirs->mode &&
        git_oid_equal(&ours->id, &theirs->id)) {
      continue;
    }
    git_index_entry entry = *theirs;
    entry.flags_extended = GIT_INDEX_ENTRY_SKIP_WORKTREE;
    changed.push_back(entry);
    paths.emplace_back(path);
  }
  for (std::size_t i = 0; i < git_index_entrycount(capture); ++i) {
    const git_index_entry* ours = git_index_get_byindex(capture, i);
    if (!kept_out_of_worktree(*ours) || kept_out.contains(ours->path)) continue;
    git_index_entry entry = *ours;
    entry.flags_extended &= ~GIT_INDEX_ENTRY_SKIP_WORKTREE;
    entry.ctime = {};
    entry.mtime = {};
    entry.file_size = 0;
    changed.push_back(entry);
    paths.emplace_back(ours->path);
  }
  for (std::size_t i = 0; i < changed.size(); ++i) {
    changed[i].path = paths[i].c_str();
    if (int rc = git_index_add(capture, &changed[i]); rc != 0) return rc;
    touched = true;
  }
  return 0;
}

environment::GitPtr<git_tree> lookup_tree(git_repository* repo, const git_oid& id) {
  git_tree* tree = nullptr;
  if (git_tree_lookup(&tree, repo, &id) != 0) {
    git_error_clear();
    return {};
  }
  return environment::GitPtr<git_tree>(tree);
}

// Every path a tree holds (its folders too), read in one walk: asked of
// each of thousands of entries, a lookup by path would inflate the large
// trees on its way again for each, as the library keeps no large tree in
// its cache. Nothing for no tree, or one that cannot be read whole.
std::optional<std::unordered_set<std::string>> paths_of_tree(git_tree* tree) {
  if (tree == nullptr) return std::nullopt;
  std::unordered_set<std::string> paths;
  auto add = [](const char* root, const git_tree_entry* entry, void* payload) -> int {
    static_cast<std::unordered_set<std::string>*>(payload)->insert(std::string(root) + git_tree_entry_name(entry));
    return 0;
  };
  if (git_tree_walk(tree, GIT_TREEWALK_PRE, add, &paths) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  return paths;
}

// What HEAD's commit tracks, and what the user's index held when HEAD was
// captured: the staging kept beside HEAD's checkpoint, else HEAD's tree
// (what a checkout leaves). A HEAD not born yet tracks nothing; one that
// cannot be read is not `read`, and lets nothing go on its own word.
struct TrackedAtHead {
  bool read = false;
  std::unordered_set<std::string> head;
  std::unordered_set<std::string> user;
  bool user_is_head = false;  // no staging kept: the user's index held HEAD's tree

  bool head_lacks(const std::string& path) const { return read && !head.contains(path); }
  bool user_held(const std::string& path) const { return (user_is_head ? head : user).contains(path); }
};

TrackedAtHead tracked_at_head(git_repository* repo) {
  TrackedAtHead out;
  git_reference* head_raw = nullptr;
  if (git_reference_lookup(&head_raw, repo, "HEAD") != 0) {
    git_error_clear();
    return out;
  }
  environment::GitPtr<git_reference> head(head_raw);
  git_object* commit = nullptr;
  if (git_reference_peel(&commit, head.get(), GIT_OBJECT_COMMIT) != 0) {
    out.read = git_repository_head_unborn(repo) == 1;
    git_error_clear();
    return out;
  }
  environment::GitPtr<git_object> owned(commit);
  const git_oid head_tree = *git_commit_tree_id(reinterpret_cast<git_commit*>(commit));
  auto head_paths = paths_of_tree(lookup_tree(repo, head_tree).get());
  out.read = head_paths.has_value();
  if (head_paths) out.head = std::move(*head_paths);
  git_oid user_tree = head_tree;
  if (git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC) {
    const std::string_view line = git_reference_symbolic_target(head.get());
    if (line.starts_with(kSessionsPrefix)) {
      if (auto kept = worktree::checkpoint_staging(repo, sid_of_session_ref(line), *git_object_id(commit))) {
        user_tree = kept->tree;
      }
    }
  }
  out.user_is_head = git_oid_equal(&user_tree, &head_tree) != 0;
  if (!out.user_is_head) out.user = paths_of_tree(lookup_tree(repo, user_tree).get()).value_or(std::unordered_set<std::string>{});
  return out;
}

// What the user's index tracks is tracked, as `git add -A` takes it, ignore
// rules or not: an entry of the user's the capture index lacks (a file
// added with `git add -f`) is read as it is on disk, and is answered; an
// ignored file the capture index holds that the user's index held and no
// longer does (`git rm --cached`) leaves the capture. The user's index lags
// behind the checkpoints, which never write it, so while HEAD holds the
// file only what the index let go since counts as let go; an ignored file
// neither HEAD nor the user's index tracks (untracked and committed as
// deleted) is untracked, as git has it, and leaves too. Copies the program
// placed and `.zorv` are left to their own rules; so are the entries git
// keeps out of the worktree.
std::expected<std::vector<std::string>, int> follow_user_tracking(git_repository* repo, git_index* user,
                                                                  git_index* capture, bool& touched) {
  const char* workdir = git_repository_workdir(repo);
  if (workdir == nullptr) return std::vector<std::string>{};
  const std::string root = workdir;
  const auto copied = environment::copies_head_lacks(repo);
  auto own_rules = [&](const git_index_entry& entry) {
    return git_index_entry_stage(&entry) != 0 || kept_out_of_worktree(entry) || entry.mode == GIT_FILEMODE_TREE ||
           entry.mode == GIT_FILEMODE_COMMIT || workspace::is_zorv_path(entry.path) || copied.contains(entry.path);
  };
  std::vector<std::string> tracked;
  for (std::size_t i = 0; i < git_index_entrycount(user); ++i) {
    const git_index_entry* entry = git_index_get_byindex(user, i);
    // An entry added with intent to add stages no content (git's commit
    // leaves it out): the user's mark stays a mark.
    if (own_rules(*entry) || (entry->flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD) != 0 ||
        git_index_get_bypath(capture, entry->path, 0) != nullptr) {
      continue;
    }
    // Only a file there to read: one the session deleted stays deleted.
    struct stat st {};
    if (::lstat((root + entry->path).c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
      tracked.emplace_back(entry->path);
    }
  }
  std::vector<std::string> let_go;
  std::optional<TrackedAtHead> at_head;
  for (std::size_t i = 0; i < git_index_entrycount(capture); ++i) {
    const git_index_entry* entry = git_index_get_byindex(capture, i);
    if (own_rules(*entry) || git_index_get_bypath(user, entry->path, 0) != nullptr) continue;
    if (!at_head) at_head = tracked_at_head(repo);
    // HEAD holds it: the user's index lags, and only what it held when HEAD
    // was captured and no longer holds is let go.
    const std::string path = entry->path;
    if (!at_head->head_lacks(path) && !at_head->user_held(path)) continue;
    int ignored = 0;
    if (int rc = git_ignore_path_is_ignored(&ignored, repo, entry->path); rc != 0) return std::unexpected(rc);
    if (ignored != 0) let_go.emplace_back(entry->path);
  }
  for (const auto& path : let_go) {
    if (int rc = git_index_remove_bypath(capture, path.c_str()); rc != 0) return std::unexpected(rc);
    touched = true;
  }
  return tracked;
}

// Of the untracked links the library judged ignored, those git does not
// ignore. The library follows a link to a folder and so lets a folder-only
// rule ("dir/") cover it; git takes the link for what it is, a file, and
// reports it untracked. The status is git's, so the capture asks git too;
// when git cannot answer, the library's judgment stands.
std::vector<std::string> links_git_keeps(const std::string& workdir, const std::vector<std::string>& links) {
  if (links.empty()) return {};
  // "./" keeps a name starting with ':' from reading as pathspec magic,
  // which check-ignore does not let be switched off.
  std::string input;
  for (const auto& link : links) {
    input += "./";
    input += link;
    input += '\0';
  }
  auto output = environment::run_git({.cwd = fs::path(workdir),
                                      .args = {"check-ignore", "--no-index", "--stdin", "-z"},
                                      .stdin_text = std::move(input),
                                      .timeout = std::chrono::seconds(60)});
  // Exit 1: none of them is ignored.
  if (!output || output->timed_out || output->output_truncated || output->stopped || !output->exit_code ||
      (*output->exit_code != 0 && *output->exit_code != 1)) {
    return {};
  }
  std::set<std::string_view> ignored;
  std::string_view rest = output->stdout_text;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    std::string_view path = rest.substr(0, end);
    if (path.starts_with("./")) path.remove_prefix(2);
    ignored.insert(path);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  std::vector<std::string> kept;
  for (const auto& link : links) {
    if (!ignored.contains(link)) kept.push_back(link);
  }
  return kept;
}

// Whether the library's diff failed because a file changed while it was
// hashed (it was cut short, or vanished).
bool changed_while_hashed() {
  const git_error* error = git_error_last();
  return error != nullptr && error->klass == GIT_ERROR_OS && error->message != nullptr &&
         std::string_view(error->message).starts_with("error reading file for hashing");
}

// The tracked files whose state on disk is not the one their entry holds.
std::vector<std::string> entries_changed_on_disk(git_index* index, const std::string& workdir) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < git_index_entrycount(index); ++i) {
    const git_index_entry* entry = git_index_get_byindex(index, i);
    if (entry->mode == GIT_FILEMODE_COMMIT || kept_out_of_worktree(*entry)) continue;
    struct stat st {};
    if (::lstat((workdir + entry->path).c_str(), &st) != 0) continue;
    if (static_cast<std::uint32_t>(st.st_size) != entry->file_size ||
        static_cast<std::int32_t>(st.st_mtim.tv_sec) != entry->mtime.seconds ||
        static_cast<std::uint32_t>(st.st_mtim.tv_nsec) != entry->mtime.nanoseconds ||
        static_cast<std::int32_t>(st.st_ctim.tv_sec) != entry->ctime.seconds ||
        static_cast<std::uint32_t>(st.st_ctim.tv_nsec) != entry->ctime.nanoseconds) {
      out.emplace_back(entry->path);
    }
  }
  return out;
}

// The files the library's diff finds changed, new or gone at `only` (the
// whole tree when none), staged as they are on disk.
int stage_what_the_diff_finds(git_repository* repo, git_index* index, const std::string& root,
                              std::vector<std::string>* only, StagedWorktree& staged, ReadStates& reads,
                              const ReadRules& rules) {
  struct Times {
    git_index_time mtime;
    git_index_time ctime;
    std::uint32_t size;
  };
  std::vector<Times> before;
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  // Ignored entries are listed (an ignored folder as one entry, not
  // walked) for the links among them, which git may not ignore.
  options.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_INCLUDE_TYPECHANGE |
                  GIT_DIFF_INCLUDE_IGNORED | GIT_DIFF_UPDATE_INDEX;
  std::vector<char*> only_paths;
  if (only != nullptr) {
    for (auto& path : *only) only_paths.push_back(path.data());
    options.pathspec = git_strarray{only_paths.data(), only_paths.size()};
    options.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
  }
  git_diff* raw = nullptr;
  for (int attempt = 0;; ++attempt) {
    before.clear();
    before.reserve(git_index_entrycount(index));
    for (std::size_t i = 0; i < git_index_entrycount(index); ++i) {
      const git_index_entry* entry = git_index_get_byindex(index, i);
      before.push_back({entry->mtime, entry->ctime, entry->file_size});
    }
    const int rc = git_diff_index_to_workdir(&raw, repo, index, &options);
    if (rc == 0) break;
    if (!changed_while_hashed()) return rc;
    // A file changed while the library hashed it. The files whose state
    // moved are read here instead, each again until it holds still, and
    // their entries take that state, so the library's next pass has
    // nothing of theirs to hash.
    auto changed = entries_changed_on_disk(index, root);
    if (attempt + 1 >= kReads) {
      git_error_set_str(GIT_ERROR_OS, fmt::format("{} kept changing while it was read", fmt::join(changed, ", ")).c_str());
      return rc;
    }
    for (const auto& path : changed) {
      if (int read_rc = add_as_on_disk(repo, index, root, path.c_str(), staged, reads, rules); read_rc != 0) {
        return read_rc;
      }
    }
    // The library rereads entries newer than the index file's own time.
    if (int write_rc = git_index_write(index); write_rc != 0) return write_rc;
  }
  environment::GitPtr<git_diff> diff(raw);
  std::vector<std::string> refreshed;
  if (git_index_entrycount(index) == before.size()) {
    for (std::size_t i = 0; i < before.size(); ++i) {
      const git_index_entry* entry = git_index_get_byindex(index, i);
      const Times& was = before[i];
      if (entry->mtime.seconds != was.mtime.seconds || entry->mtime.nanoseconds != was.mtime.nanoseconds ||
          entry->ctime.seconds != was.ctime.seconds || entry->ctime.nanoseconds != was.ctime.nanoseconds ||
          entry->file_size != was.size) {
        refreshed.emplace_back(entry->path);
      }
    }
  }
  for (const auto& path : refreshed) {
    if (int rc = add_as_on_disk(repo, index, root, path.c_str(), staged, reads, rules); rc != 0) return rc;
  }
  const std::size_t count = git_diff_num_deltas(diff.get());
  std::vector<std::string> ignored_links;
  // The copies the program placed are left out of every capture (a local
  // database among them, large and written to all along): they are not read.
  const auto copied = environment::copies_head_lacks(repo);
  for (std::size_t i = 0; i < count; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    int rc = 0;
    if (delta->status != GIT_DELTA_DELETED && copied.contains(delta->new_file.path)) continue;
    switch (delta->status) {
      case GIT_DELTA_IGNORED:
        if (delta->new_file.mode == GIT_FILEMODE_LINK) ignored_links.emplace_back(delta->new_file.path);
        break;
      case GIT_DELTA_DELETED:
        if (!kept_out_of_worktree(index, delta->old_file.path)) {
          rc = git_index_remove_bypath(index, delta->old_file.path);
        }
        break;
      case GIT_DELTA_ADDED:
      case GIT_DELTA_MODIFIED:
      case GIT_DELTA_UNTRACKED:
      case GIT_DELTA_TYPECHANGE:
        rc = add_as_on_disk(repo, index, root, delta->new_file.path, staged, reads, rules);
        break;
      default:
        break;
    }
    if (rc != 0) return rc;
  }
  for (const auto& path : links_git_keeps(root, ignored_links)) {
    if (int rc = add_as_on_disk(repo, index, root, path.c_str(), staged, reads, rules); rc != 0) return rc;
  }
  return 0;
}

// What the capture knows of the tree beyond its reads: when the capture
// index was written last (the quick scan's measure of its entries; none
// without the file), and the untracked names the library has judged
// already (ignored ones, folders holding nothing to stage), or that it
// judged them all (its diff walked the whole tree).
struct Judged {
  std::optional<struct timespec> index_written;
  bool all_names = false;
  std::set<std::string> names;
};

// The tracked files no read of this capture watches whose state on disk is
// not their entry's, gone ones among them: the quick scan's answer for the
// tracked files, a file at a time, where the scan cannot tell.
std::vector<std::string> unread_entries_moved(git_index* index, const std::string& root, const ReadStates& reads) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < git_index_entrycount(index); ++i) {
    const git_index_entry* entry = git_index_get_byindex(index, i);
    if (git_index_entry_stage(entry) != 0 || entry->mode == GIT_FILEMODE_COMMIT || kept_out_of_worktree(*entry) ||
        reads.contains(entry->path)) {
      continue;
    }
    struct stat st {};
    if (::lstat((root + entry->path).c_str(), &st) != 0 || static_cast<std::uint32_t>(st.st_size) != entry->file_size ||
        static_cast<std::int32_t>(st.st_mtim.tv_sec) != entry->mtime.seconds ||
        static_cast<std::uint32_t>(st.st_mtim.tv_nsec) != entry->mtime.nanoseconds ||
        static_cast<std::int32_t>(st.st_ctim.tv_sec) != entry->ctime.seconds ||
        static_cast<std::uint32_t>(st.st_ctim.tv_nsec) != entry->ctime.nanoseconds ||
        static_cast<std::uint32_t>(st.st_ino) != entry->ino) {
      out.emplace_back(entry->path);
    }
  }
  return out;
}

// What moved that no read of this capture watches, found once the reads
// hold still: a file the quick scan or the library's diff vouched for
// early, and written after.
struct Moved {
  std::vector<std::string> files;  // tracked files and links, or gone: read again as they are
  std::vector<std::string> names;  // new names, tracked files now of another kind: the library's to judge
};

Moved moved_beside_reads(git_repository* repo, git_index* index, const std::string& root,
                         const StagedWorktree& staged, const ReadStates& reads, const Judged& judged) {
  std::optional<std::vector<std::string>> found;
  if (judged.index_written) found = environment::paths_to_examine(repo, index, *judged.index_written);
  if (!found) found = unread_entries_moved(index, root, reads);
  Moved out;
  for (auto& path : *found) {
    // Files noted already (still being written, too large to read) keep
    // what was taken of them.
    if (reads.contains(path) ||
        std::find(staged.still_changing.begin(), staged.still_changing.end(), path) != staged.still_changing.end() ||
        std::any_of(staged.oversized.begin(), staged.oversized.end(),
                    [&](const OversizedBlob& blob) { return blob.path == path; })) {
      continue;
    }
    struct stat st {};
    const bool there = ::lstat((root + path).c_str(), &st) == 0;
    const git_index_entry* entry = git_index_get_bypath(index, path.c_str(), 0);
    if (entry != nullptr) {
      if (kept_out_of_worktree(*entry)) continue;
      if (!there || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
        out.files.push_back(std::move(path));
      } else if (!judged.names.contains(path)) {
        out.names.push_back(std::move(path));
      }
      continue;
    }
    if (judged.all_names || judged.names.contains(path) || !there) continue;
    // What the ignore rules cover stays out (a build writing its output
    // while the capture reads moves nothing of the capture's); a link is
    // the library's to judge with git.
    if (!S_ISLNK(st.st_mode)) {
      auto ignored = is_ignored(repo, S_ISDIR(st.st_mode) ? path + "/" : path);
      if (!ignored) git_error_clear();
      if (ignored && *ignored) continue;
    }
    out.names.push_back(std::move(path));
  }
  return out;
}

// Files read one after another may hold a combination that never existed
// together: a process changed one after it was read and another before
// that one was. Once all are read, each is checked again, and the changed
// ones read again, until a round finds none changed; then the files none of
// those reads watches are looked at again (what the quick scan or the
// library's diff vouched for before a process wrote it), and what moved
// there is staged too, and checked in the next round. When a round finds
// nothing moved, every file held what was read at one moment, the end of
// the last read. A capture that read nothing took every file from the scan
// or the diff, and is not looked at again.
std::expected<StagedWorktree, int> settle_reads(const std::string& root, git_repository* repo, git_index* index,
                                                StagedWorktree& staged, ReadStates& reads, const ReadRules& rules,
                                                Judged& judged) {
  for (int round = 0; round <= kRounds; ++round) {
    std::vector<std::string> changed;
    for (const auto& [path, state] : reads) {
      struct stat now {};
      if (::lstat((root + path).c_str(), &now) != 0 || !same_file_state(state, now)) changed.push_back(path);
    }
    Moved moved;
    if (!reads.empty() && (changed.empty() || round == kRounds)) {
      moved = moved_beside_reads(repo, index, root, staged, reads, judged);
      changed.insert(changed.end(), moved.files.begin(), moved.files.end());
    }
    if (changed.empty() && moved.names.empty()) break;
    if (round == kRounds) {
      for (const auto& path : changed) note_still_changing(staged, path);
      for (const auto& path : moved.names) note_still_changing(staged, path);
      break;
    }
    for (const auto& path : changed) {
      if (int rc = add_as_on_disk(repo, index, root, path.c_str(), staged, reads, rules); rc != 0) {
        return std::unexpected(rc);
      }
    }
    if (!moved.names.empty()) {
      if (int rc = stage_what_the_diff_finds(repo, index, root, &moved.names, staged, reads, rules); rc != 0) {
        return std::unexpected(rc);
      }
      judged.names.insert(moved.names.begin(), moved.names.end());
    }
    if (!moved.files.empty() || !moved.names.empty()) staged.index_unchanged = false;
  }
  return std::move(staged);
}

}  // namespace

std::expected<StagedWorktree, int> stage_worktree(git_repository* repo, git_index* index, OversizedFiles oversized,
                                                  const std::vector<std::string>& also_tracked) {
  const char* workdir = git_repository_workdir(repo);
  if (workdir == nullptr) {
    git_error_set_str(GIT_ERROR_REPOSITORY, "the repository has no worktree");
    return std::unexpected(GIT_EBAREREPO);
  }
  StagedWorktree staged;
  const std::string root = workdir;
  const ReadRules rules{trusts_executable_bit(repo), oversized};
  // The library's diff judges a file's content through the repository's
  // filters, so a change of line endings alone reads as no change, and the
  // diff only refreshes the entry's file times. Those entries are found by
  // their times before and after the diff, and read again as they are.
  ReadStates reads;
  // Entries without file times (a capture index seeded from a tree) are
  // read here, once, as they are on disk: the library would hash each
  // through the filters and this code read it again for its raw bytes.
  // So are the paths tracked elsewhere that the index lacks.
  std::vector<std::string> timeless = also_tracked;
  for (std::size_t i = 0; i < git_index_entrycount(index); ++i) {
    const git_index_entry* entry = git_index_get_byindex(index, i);
    if (entry->mode != GIT_FILEMODE_COMMIT && !kept_out_of_worktree(*entry) && entry->mtime.seconds == 0 &&
        entry->mtime.nanoseconds == 0 && entry->ctime.seconds == 0 && entry->ctime.nanoseconds == 0) {
      timeless.emplace_back(entry->path);
    }
  }
  for (const auto& path : timeless) {
    if (int rc = add_as_on_disk(repo, index, root, path.c_str(), staged, reads, rules); rc != 0) {
      return std::unexpected(rc);
    }
  }
  // The library's diff looks only at the paths a quick scan cannot vouch
  // for (and at nothing when it vouches for all); where the scan cannot
  // tell, at the whole tree.
  Judged judged;
  std::optional<std::vector<std::string>> only;
  if (const char* index_file = git_index_path(index)) {
    judged.index_written = environment::index_written_at(index_file);
    if (judged.index_written) only = environment::paths_to_examine(repo, index, *judged.index_written);
  }
  judged.all_names = !only;
  if (only) {
    if (only->empty()) {
      staged.index_unchanged = timeless.empty();
      return settle_reads(root, repo, index, staged, reads, rules, judged);
    }
    // The untracked names among them, which the diff judges now: gone
    // tracked files are not, and a file written there again is new.
    for (const auto& path : *only) {
      if (git_index_get_bypath(index, path.c_str(), 0) == nullptr) judged.names.insert(judged.names.end(), path);
    }
  }
  if (int rc = stage_what_the_diff_finds(repo, index, root, only ? &*only : nullptr, staged, reads, rules); rc != 0) {
    return std::unexpected(rc);
  }
  return settle_reads(root, repo, index, staged, reads, rules, judged);
}

void set_before_read_hook(std::function<void(std::string_view path)> hook) { before_read_hook() = std::move(hook); }

std::set<std::string> skip_worktree_paths(git_index* index) {
  std::set<std::string> out;
  for (std::size_t i = 0; i < git_index_entrycount(index); ++i) {
    const git_index_entry* entry = git_index_get_byindex(index, i);
    // A sparse index's entry for a whole folder is not followed.
    if (git_index_entry_stage(entry) == 0 && kept_out_of_worktree(*entry) && entry->mode != GIT_FILEMODE_TREE) {
      out.emplace(entry->path);
    }
  }
  return out;
}

fs::path capture_index_path(git_repository* repo) { return environment::capture_index_path(repo); }

std::optional<CaptureIndexHandle> open_capture_index(git_repository* repo) {
  const char* workdir = git_repository_workdir(repo);
  const fs::path path = capture_index_path(repo);
  std::error_code ec;
  if (workdir == nullptr || !fs::exists(path, ec)) return std::nullopt;
  auto own = environment::open_repository(workdir);
  if (!own) return std::nullopt;
  git_index* raw = nullptr;
  if (git_index_open(&raw, path.c_str()) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  environment::GitPtr<git_index> index(raw);
  if (git_repository_set_index(own->get(), index.get()) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  return CaptureIndexHandle{std::move(*own), std::move(index)};
}

std::vector<std::string> captured_nested_repositories(git_repository* repo) {
  std::vector<std::string> out;
  const fs::path path = capture_index_path(repo);
  std::error_code ec;
  if (!fs::exists(path, ec)) return out;
  git_index* raw = nullptr;
  if (git_index_open(&raw, path.c_str()) != 0) {
    git_error_clear();
    return out;
  }
  environment::GitPtr<git_index> index(raw);
  for (std::size_t i = 0; i < git_index_entrycount(index.get()); ++i) {
    const git_index_entry* entry = git_index_get_byindex(index.get(), i);
    if (entry->mode == GIT_FILEMODE_COMMIT) out.emplace_back(entry->path);
  }
  return out;
}

std::expected<CapturedWorktree, std::string> capture_worktree_tree(git_repository* repo, OversizedFiles oversized,
                                                                   UserIndexTree user_tree) {
  const char* workdir = git_repository_workdir(repo);
  if (workdir == nullptr) return std::unexpected("the repository has no worktree");
  // A handle of its own: its index is swapped for the capture index, and the
  // caller's handle keeps the user's.
  auto own = environment::open_repository(workdir);
  if (!own) return std::unexpected(own.error().text());
  const fs::path capture_index = capture_index_path(own->get());
  std::error_code ec;
  const bool first_capture = !fs::exists(capture_index, ec);
  git_index* raw = nullptr;
  if (int rc = git_index_open(&raw, capture_index.c_str()); rc != 0) {
    return std::unexpected("open capture index: " + environment::git2_error_text(rc));
  }
  environment::GitPtr<git_index> index(raw);
  if (first_capture) {
    // The first capture starts from HEAD's tree without file times, so every
    // file is read once as it is on disk (the user's index may hold
    // filtered content for a file whose bytes differ).
    git_object* head = nullptr;
    if (git_revparse_single(&head, own->get(), "HEAD^{tree}") == 0) {
      environment::GitPtr<git_object> tree(head);
      if (int rc = git_index_read_tree(index.get(), reinterpret_cast<git_tree*>(head)); rc != 0) {
        return std::unexpected("seed capture index: " + environment::git2_error_text(rc));
      }
    }
  }
  // The user's index, read before the handle takes the capture index; one
  // that cannot be read keeps nothing out of the worktree.
  git_index* user_raw = nullptr;
  if (git_repository_index(&user_raw, own->get()) != 0) git_error_clear();
  environment::GitPtr<git_index> user_index(user_raw);
  // Its entries kept out of the worktree go into the capture as it holds
  // them, blobs a sandboxed agent staged among them.
  if (user_index) environment::take_worktree_objects(own->get(), user_index.get());
  // Its tree, written while the handle still owns it (so that its cache of
  // trees serves), for the record of what the user had staged when a
  // checkpoint took this capture.
  const std::optional<git_oid> user_index_tree = user_index && user_tree == UserIndexTree::told
                                                     ? environment::user_index_tree(own->get(), user_index.get())
                                                     : std::nullopt;
  if (int rc = git_repository_set_index(own->get(), index.get()); rc != 0) {
    return std::unexpected("use capture index: " + environment::git2_error_text(rc));
  }
  // Conflict entries of a merge in progress give way to the files on disk.
  bool touched = first_capture || git_index_has_conflicts(index.get()) != 0;
  git_index_conflict_cleanup(index.get());
  auto held = hold_running_tools_reach(index.get(), workdir);
  if (int rc = user_index ? follow_skip_worktree(user_index.get(), index.get(), touched) : 0; rc != 0) {
    return std::unexpected("follow skip-worktree entries: " + environment::git2_error_text(rc));
  }
  std::vector<std::string> tracked_by_user;
  if (user_index) {
    auto followed = follow_user_tracking(own->get(), user_index.get(), index.get(), touched);
    if (!followed) return std::unexpected("follow the user's index: " + environment::git2_error_text(followed.error()));
    tracked_by_user = std::move(*followed);
  }
  auto staged = stage_worktree(own->get(), index.get(), oversized, tracked_by_user);
  if (!staged) return std::unexpected("stage worktree: " + environment::git2_error_text(staged.error()));
  touched = touched || !staged->index_unchanged;
  if (int rc = keep_running_tools_reach(index.get(), held, *staged, touched); rc != 0) {
    return std::unexpected("keep the reach of a running tool: " + environment::git2_error_text(rc));
  }
  if (int rc = leave_out_copied_files(own->get(), index.get(), *staged, touched); rc != 0) {
    return std::unexpected("leave out copied files: " + environment::git2_error_text(rc));
  }
  CapturedWorktree out;
  if (int rc = git_index_write_tree(&out.tree, index.get()); rc != 0) {
    return std::unexpected("write tree: " + environment::git2_error_text(rc));
  }
  // An index the staging did not change is the file as it is.
  if (int rc = touched ? git_index_write(index.get()) : 0; rc != 0) {
    return std::unexpected("write capture index: " + environment::git2_error_text(rc));
  }
  out.still_changing = std::move(staged->still_changing);
  out.oversized = std::move(staged->oversized);
  out.nested_repositories = std::move(staged->nested_repositories);
  out.user_index_tree = user_index_tree;
  std::sort(out.oversized.begin(), out.oversized.end(),
            [](const OversizedBlob& a, const OversizedBlob& b) { return a.path < b.path; });
  out.oversized.erase(std::unique(out.oversized.begin(), out.oversized.end(),
                                  [](const OversizedBlob& a, const OversizedBlob& b) { return a.path == b.path; }),
                      out.oversized.end());
  out.repository = std::move(*own);
  out.index = std::move(index);
  return out;
}

std::expected<git_oid, int> tree_without_zorv(git_repository* repo, const git_oid& tree_id) {
  git_tree* raw = nullptr;
  if (int rc = git_tree_lookup(&raw, repo, &tree_id); rc != 0) return std::unexpected(rc);
  environment::GitPtr<git_tree> tree(raw);
  if (git_tree_entry_byname(tree.get(), ".zorv") == nullptr) return tree_id;
  git_treebuilder* builder_raw = nullptr;
  if (int rc = git_treebuilder_new(&builder_raw, repo, tree.get()); rc != 0) return std::unexpected(rc);
  environment::GitPtr<git_treebuilder> builder(builder_raw);
  if (int rc = git_treebuilder_remove(builder.get(), ".zorv"); rc != 0) return std::unexpected(rc);
  git_oid out{};
  if (int rc = git_treebuilder_write(&out, builder.get()); rc != 0) return std::unexpected(rc);
  return out;
}

Result<CheckpointTree> capture_checkpoint_tree(git_repository* repo, std::string_view log_target,
                                               std::string_view operation) {
  auto step_failed = [](std::string_view step, std::string_view cause) {
    return AppError::internal(fmt::format("substrate {} failed: {}", step, cause));
  };
  // The capture goes through an index of its own: the user's staging is
  // never touched.
  auto captured = capture_worktree_tree(repo, OversizedFiles::noted, UserIndexTree::told);
  if (!captured) return fail(step_failed("index add_all", captured.error()));
  for (const auto& path : captured->still_changing) {
    logging::logger(log_target)->warn("{}: {} was still changing; its last read is kept", operation, path);
  }
  if (auto oversized = describe_oversized_blobs(captured->oversized)) {
    return fail(AppError::invalid_operation(fmt::format(
        "Cannot save checkpoint because it contains file(s) larger than the 100 MiB Git provider limit: {}",
        *oversized)));
  }
  auto without_zorv = tree_without_zorv(repo, captured->tree);
  if (!without_zorv) return fail(step_failed("index .zorv removal", environment::git2_error_text(without_zorv.error())));
  git_tree* raw_tree = nullptr;
  if (int rc = git_tree_lookup(&raw_tree, repo, &*without_zorv); rc != 0) {
    return fail(step_failed("find_tree", environment::git2_error_text(rc)));
  }
  // A checkpoint of this tree moves HEAD past the user's index: what the
  // index held as the capture read it is recorded, so that what the user
  // stages after reads as staged (and a commit takes it). A tree HEAD
  // already holds makes no checkpoint, and a WIP capture, which moves
  // nothing, never comes here: the record stays, and so does what the user
  // staged since it.
  const auto head_tree = environment::rev_parse_oid(repo, "HEAD^{tree}");
  if (!head_tree || !git_oid_equal(&*head_tree, &*without_zorv)) {
    environment::record_index_at_capture(repo, captured->user_index_tree);
  }
  return CheckpointTree{std::move(*captured), *without_zorv, environment::GitPtr<git_tree>(raw_tree)};
}

}  // namespace quaverlin::substrate
