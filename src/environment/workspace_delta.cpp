#include "environment/workspace_delta.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include "environment/git_library.hpp"
#include "environment/repository.hpp"
#include "platform/unique_fd.hpp"
#include "semantic_diff/text_diff.hpp"
#include "text/utf8.hpp"

namespace quaverlin::environment {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kBinaryProbe = 8192;

bool looks_binary(std::string_view bytes) {
  return bytes.substr(0, std::min(bytes.size(), kBinaryProbe)).find('\0') != std::string_view::npos;
}

// The ignore rules of the work folder, read through the base repository
// with the folder as its (in-memory only) work tree. Without a usable
// repository nothing is ignored.
class IgnoreRules {
 public:
  IgnoreRules(const fs::path& repository_folder, const fs::path& work_folder) {
    ensure_git_library();
    git_repository* raw = nullptr;
    if (git_repository_open_ext(&raw, repository_folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) return;
    repo_.reset(raw);
    if (git_repository_set_workdir(raw, work_folder.c_str(), 0) != 0) repo_.reset();
  }
  bool ignored(const std::string& relative, bool folder) const {
    if (!repo_) return false;
    int result = 0;
    const std::string probe = folder ? relative + "/" : relative;
    return git_ignore_path_is_ignored(&result, repo_.get(), probe.c_str()) == 0 && result != 0;
  }

 private:
  Repository repo_;
};

// The base's blob at a path: its id and size, told without reading it.
struct BaseBlob {
  git_oid id{};
  std::uint64_t size = 0;
};

// The base's blobs, looked up in its tree; the repository is opened at the
// first lookup.
class BaseBlobs {
 public:
  explicit BaseBlobs(const BaseTreeFiles& base) : base_(base) {}
  // None when the tree has no such entry or its blob is missing, as
  // read_base_file answers.
  Result<std::optional<BaseBlob>> at(const std::string& path) {
    if (!tree_) {
      auto repo = open_repository(base_.repository_folder);
      if (!repo) return fail(repo.error());
      repo_ = std::move(*repo);
      git_tree* tree = nullptr;
      if (int rc = git_tree_lookup(&tree, repo_.get(), &base_.tree_id); rc != 0) return fail(git2_error(rc));
      tree_.reset(tree);
    }
    git_tree_entry* raw = nullptr;
    if (git_tree_entry_bypath(&raw, tree_.get(), path.c_str()) != 0) {
      git_error_clear();
      return std::optional<BaseBlob>{};
    }
    GitPtr<git_tree_entry> entry(raw);
    auto size = blob_size(repo_.get(), *git_tree_entry_id(entry.get()));
    if (!size) return std::optional<BaseBlob>{};
    return std::optional<BaseBlob>(BaseBlob{*git_tree_entry_id(entry.get()), *size});
  }

 private:
  const BaseTreeFiles& base_;
  Repository repo_;
  GitPtr<git_tree> tree_;
};

AppError read_error(std::string_view relative, int error) {
  return AppError::io(fmt::format("Failed to read {}: {}", text::lossy_utf8(relative), std::strerror(error)));
}

bool is_absence(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

// An entry of the work folder as found: a link's target text, or a regular
// file opened and measured but not yet read.
struct WorkEntry {
  std::uint64_t size = 0;
  std::optional<std::string> link_target;
  platform::UniqueFd file;
};

// The entry at `raw_relative`, never through a link: not at the entry
// itself, not at a folder on the way to it. None when it is gone or has
// become a folder or another kind of entry since the listing.
Result<std::optional<WorkEntry>> open_work_entry(const fs::path& work_folder, std::string_view raw_relative) {
  platform::UniqueFd folder(::open(work_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail(read_error(raw_relative, errno));
  std::string_view rest = raw_relative;
  for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
    const std::string name(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
    platform::UniqueFd next(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next && is_absence(errno)) return std::optional<WorkEntry>{};
    if (!next) return fail(read_error(raw_relative, errno));
    folder = std::move(next);
  }
  const std::string name(rest);
  struct stat info {};
  if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (is_absence(errno)) return std::optional<WorkEntry>{};
    return fail(read_error(raw_relative, errno));
  }
  if (S_ISLNK(info.st_mode)) {
    // The system keeps a link's target within PATH_MAX.
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(folder.get(), name.c_str(), target.data(), target.size());
    if (n < 0 && is_absence(errno)) return std::optional<WorkEntry>{};
    if (n < 0) return fail(read_error(raw_relative, errno));
    target.resize(static_cast<std::size_t>(n));
    return std::optional<WorkEntry>(WorkEntry{target.size(), std::move(target), {}});
  }
  if (!S_ISREG(info.st_mode)) return std::optional<WorkEntry>{};
  // O_NOFOLLOW: a link swapped in since the look above is not opened;
  // O_NONBLOCK: nor does a fifo swapped in hold the open.
  platform::UniqueFd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file && is_absence(errno)) return std::optional<WorkEntry>{};
  if (!file) return fail(read_error(raw_relative, errno));
  if (::fstat(file.get(), &info) != 0) return fail(read_error(raw_relative, errno));
  if (!S_ISREG(info.st_mode)) return std::optional<WorkEntry>{};
  return std::optional<WorkEntry>(WorkEntry{static_cast<std::uint64_t>(info.st_size), std::nullopt, std::move(file)});
}

// The entry's bytes, at most `limit` of them: none when it holds more (a
// file that grew since it was measured is read no further).
Result<std::optional<std::string>> read_work_entry(const WorkEntry& entry, std::string_view relative,
                                                   std::uint64_t limit) {
  if (entry.link_target) return entry.link_target;
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(entry.file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(read_error(relative, errno));
    if (n == 0) return std::optional<std::string>(std::move(bytes));
    if (static_cast<std::uint64_t>(n) > limit - bytes.size()) return std::optional<std::string>{};
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// The blob id of the entry's bytes, hashed as they stream.
Result<git_oid> work_entry_blob_id(const WorkEntry& entry, std::string_view relative) {
  git_oid id{};
  int rc = 0;
  if (entry.link_target) {
    rc = git_odb_hash(&id, entry.link_target->data(), entry.link_target->size(), GIT_OBJECT_BLOB);
  } else {
    // The library hashes a file by name, in blocks: the descriptor's own name.
    const std::string opened = fmt::format("/proc/self/fd/{}", entry.file.get());
    rc = git_odb_hashfile(&id, opened.c_str(), GIT_OBJECT_BLOB);
  }
  if (rc != 0) {
    return fail(AppError::io(fmt::format("Failed to read {}: {}", text::lossy_utf8(relative), git2_error_text(rc))));
  }
  return id;
}

using Operation = Result<std::optional<FileOperation>>;

Operation addition(const std::string& relative, const WorkEntry& work, const WorkspaceDeltaLimits& limits) {
  if (!limits.keep_contents || work.size > limits.file_size_limit) {
    return std::optional<FileOperation>(FileAdd{relative, "", false, work.size});
  }
  auto bytes = read_work_entry(work, relative, limits.file_size_limit);
  if (!bytes) return fail(bytes.error());
  if (!*bytes) return std::optional<FileOperation>(FileAdd{relative, "", false, work.size});
  const auto size = (*bytes)->size();
  return std::optional<FileOperation>(FileAdd{relative, std::move(**bytes), false, size});
}

// A file on either side larger than the limit: the same bytes have the same
// size and blob id.
Operation compare_measured(const std::string& relative, const WorkEntry& work, const BaseBlob& old) {
  if (work.size == old.size) {
    auto id = work_entry_blob_id(work, relative);
    if (!id) return fail(id.error());
    if (git_oid_equal(&*id, &old.id)) return std::optional<FileOperation>{};
  }
  return std::optional<FileOperation>(FileModify{relative, std::nullopt, std::nullopt, false, work.size});
}

// The change of a work file the base lists too; none when it has the base's bytes.
Operation compare_with_base(const BaseTreeFiles& base, BaseBlobs& blobs, const std::string& relative,
                            const WorkEntry& work, const WorkspaceDeltaLimits& limits) {
  const auto limit = limits.file_size_limit;
  auto old_blob = blobs.at(relative);
  if (!old_blob) return fail(old_blob.error());
  if (!*old_blob) return addition(relative, work, limits);
  if (work.size > limit || (*old_blob)->size > limit) return compare_measured(relative, work, **old_blob);
  auto bytes = read_work_entry(work, relative, limit);
  if (!bytes) return fail(bytes.error());
  if (!*bytes) return compare_measured(relative, work, **old_blob);  // grown past the limit since measured
  auto& now = **bytes;
  const auto size = now.size();
  auto old = read_base_file(base, relative);
  if (!old) return fail(old.error());
  if (!*old) {
    if (!limits.keep_contents) now.clear();
    return std::optional<FileOperation>(FileAdd{relative, std::move(now), false, size});
  }
  if (**old == now) return std::optional<FileOperation>{};
  if (looks_binary(**old) || looks_binary(now)) {
    std::optional<std::string> content;
    if (limits.keep_contents) content = std::move(now);
    return std::optional<FileOperation>(FileModify{relative, std::nullopt, std::move(content), false, size});
  }
  auto patch = semantic_diff::build_unified_file_diff(relative, text::lossy_utf8(**old), text::lossy_utf8(now), 3);
  return std::optional<FileOperation>(FileModify{relative, std::move(patch.diff), std::nullopt, false, size});
}

}  // namespace

const std::string& operation_path(const FileOperation& op) {
  return std::visit([](const auto& v) -> const std::string& { return v.path; }, op);
}

Result<WorkspaceDelta> summarize_workspace_semantic_changes(const fs::path& work_folder, const BaseTreeFiles& base,
                                                            const WorkspaceDeltaLimits& limits) {
  const IgnoreRules ignore(base.repository_folder, work_folder);
  BaseBlobs base_blobs(base);
  WorkspaceDelta delta;
  std::set<std::string> seen;
  // Iterative walk: a folder, its path relative to the work folder as
  // reported, and the same path in the file system's own bytes.
  struct Folder {
    fs::path path;
    std::string prefix, raw_prefix;
  };
  std::vector<Folder> pending{{work_folder, "", ""}};
  while (!pending.empty()) {
    auto [folder, prefix, raw_prefix] = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const std::string raw_name = it->path().filename().string();
      const std::string name = text::lossy_utf8(raw_name);
      if (name == ".git") continue;
      std::string relative = prefix.empty() ? name : prefix + "/" + name;
      const std::string raw_relative = raw_prefix.empty() ? raw_name : raw_prefix + "/" + raw_name;
      std::replace(relative.begin(), relative.end(), '\\', '/');
      std::error_code type_ec;
      const auto link_status = it->symlink_status(type_ec);
      if (type_ec) continue;
      if (fs::is_directory(link_status)) {
        if (!ignore.ignored(relative, true)) pending.push_back({it->path(), relative, raw_relative});
        continue;
      }
      // A link is compared as git keeps it, by its target text: it is never
      // followed, so a link out of the folder reveals nothing of what it
      // points at.
      if (!fs::is_regular_file(link_status) && !fs::is_symlink(link_status)) continue;
      if (ignore.ignored(relative, false)) continue;
      auto opened = open_work_entry(work_folder, raw_relative);
      if (!opened) return std::unexpected(opened.error());
      if (!*opened) continue;  // gone, or replaced by a folder, since the listing
      seen.insert(relative);
      auto op = base.files.contains(relative) ? compare_with_base(base, base_blobs, relative, **opened, limits)
                                              : addition(relative, **opened, limits);
      if (!op) return std::unexpected(op.error());
      if (*op) delta.operations.push_back(std::move(**op));
    }
  }
  for (const auto& path : base.files) {
    if (!seen.contains(path)) delta.operations.emplace_back(FileDelete{path});
  }
  std::stable_sort(delta.operations.begin(), delta.operations.end(),
                   [](const FileOperation& a, const FileOperation& b) { return operation_path(a) < operation_path(b); });
  return delta;
}

}  // namespace quaverlin::environment
