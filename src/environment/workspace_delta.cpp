#include "environment/workspace_delta.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "environment/disk_entry.hpp"
#include "environment/git_library.hpp"
#include "environment/repository.hpp"
#include "environment/worktree_entry.hpp"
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
// first lookup and kept for the walk.
class BaseBlobs {
 public:
  explicit BaseBlobs(const BaseTreeFiles& base) : base_(base) {}
  // None when the tree has no such entry or its blob is missing.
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
  // The blob's bytes, read once and kept by no one; none when they cannot
  // be read.
  std::optional<std::string> bytes(const BaseBlob& blob) { return read_blob(repo_.get(), blob.id); }

 private:
  const BaseTreeFiles& base_;
  Repository repo_;
  GitPtr<git_tree> tree_;
};

// The work folder's failures are io errors, in the opener's words.
AppError read_error(const AppError& error) { return AppError::io(error.text()); }

// The entry at `raw_relative`, never through a link: not at the entry
// itself, not at a folder on the way to it. None when it is gone or has
// become a folder or another kind of entry since the listing.
Result<std::optional<OpenWorktreeEntry>> open_work_entry(const fs::path& work_folder, std::string_view raw_relative) {
  auto entry = open_worktree_entry(work_folder, raw_relative);
  if (!entry) return fail(read_error(entry.error()));
  return entry;
}

// The entry's bytes, at most `limit` of them: none when it holds more.
Result<std::optional<std::string>> read_work_entry(const OpenWorktreeEntry& entry, std::string_view relative,
                                                   std::uint64_t limit) {
  auto bytes = read_open_worktree_entry(entry, relative, limit);
  if (!bytes) return fail(read_error(bytes.error()));
  return bytes;
}

// The blob id of the entry's bytes, a file's hashed as they stream.
Result<git_oid> work_entry_blob_id(const OpenWorktreeEntry& entry, std::string_view relative) {
  git_oid id{};
  if (entry.link_target) {
    if (int rc = git_odb_hash(&id, entry.link_target->data(), entry.link_target->size(), GIT_OBJECT_BLOB); rc != 0) {
      return fail(AppError::io(fmt::format("Failed to read {}: {}", text::lossy_utf8(relative), git2_error_text(rc))));
    }
    return id;
  }
  auto hashed = open_file_blob_id(entry.file.get());
  if (!hashed) {
    return fail(AppError::io(
        fmt::format("Failed to read {}: {}", text::lossy_utf8(relative), hashed.error().library_text())));
  }
  return *hashed;
}

using Operation = Result<std::optional<FileOperation>>;

Operation addition(const std::string& relative, const OpenWorktreeEntry& work, const WorkspaceDeltaLimits& limits) {
  if (!limits.keep_contents || work.size > limits.file_size_limit) {
    return std::optional<FileOperation>(FileAdd{relative, "", false, work.size});
  }
  auto bytes = read_work_entry(work, relative, limits.file_size_limit);
  if (!bytes) return fail(bytes.error());
  if (!*bytes) return std::optional<FileOperation>(FileAdd{relative, "", false, work.size});
  const auto size = (*bytes)->size();
  return std::optional<FileOperation>(FileAdd{relative, std::move(**bytes), false, size});
}

// A change told by its size alone: a file on either side larger than the limit.
Operation measured_change(const std::string& relative, const OpenWorktreeEntry& work) {
  return std::optional<FileOperation>(FileModify{relative, std::nullopt, std::nullopt, false, work.size});
}

// The change of a work file the base lists too; none when it has the base's
// bytes. The same bytes have the same size and blob id: a file of the base's
// size is hashed as it streams, and only one that differs is read, and the
// base's blob with it.
Operation compare_with_base(BaseBlobs& blobs, const std::string& relative, const OpenWorktreeEntry& work,
                            const WorkspaceDeltaLimits& limits) {
  const auto limit = limits.file_size_limit;
  auto old_blob = blobs.at(relative);
  if (!old_blob) return fail(old_blob.error());
  if (!*old_blob) return addition(relative, work, limits);
  if (work.size == (*old_blob)->size) {
    auto id = work_entry_blob_id(work, relative);
    if (!id) return fail(id.error());
    if (git_oid_equal(&*id, &(*old_blob)->id)) return std::optional<FileOperation>{};
  }
  if (work.size > limit || (*old_blob)->size > limit) return measured_change(relative, work);
  auto bytes = read_work_entry(work, relative, limit);
  if (!bytes) return fail(bytes.error());
  if (!*bytes) return measured_change(relative, work);  // grown past the limit since measured
  auto& now = **bytes;
  const auto size = now.size();
  auto old = blobs.bytes(**old_blob);
  if (!old) {
    if (!limits.keep_contents) now.clear();
    return std::optional<FileOperation>(FileAdd{relative, std::move(now), false, size});
  }
  if (*old == now) return std::optional<FileOperation>{};  // changed back since it was hashed
  if (looks_binary(*old) || looks_binary(now)) {
    std::optional<std::string> content;
    if (limits.keep_contents) content = std::move(now);
    return std::optional<FileOperation>(FileModify{relative, std::nullopt, std::move(content), false, size});
  }
  auto patch = semantic_diff::build_unified_file_diff(relative, text::lossy_utf8(*old), text::lossy_utf8(now), 3);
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
      auto op = base.files.contains(relative) ? compare_with_base(base_blobs, relative, **opened, limits)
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
