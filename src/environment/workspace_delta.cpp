#include "environment/workspace_delta.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "environment/git_library.hpp"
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

}  // namespace

const std::string& operation_path(const FileOperation& op) {
  return std::visit([](const auto& v) -> const std::string& { return v.path; }, op);
}

Result<WorkspaceDelta> summarize_workspace_semantic_changes(const fs::path& work_folder, const BaseTreeFiles& base) {
  const IgnoreRules ignore(base.repository_folder, work_folder);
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
      auto read = read_worktree_entry(work_folder, raw_relative);
      if (!read) return std::unexpected(read.error());
      if (!*read) continue;  // gone, or replaced by a folder, since the listing
      auto& work = *read;
      seen.insert(relative);
      auto old = read_base_file(base, relative);
      if (!old) return std::unexpected(old.error());
      if (!*old) {
        delta.operations.emplace_back(FileAdd{relative, std::move(*work), false});
        continue;
      }
      if (**old == *work) continue;
      if (looks_binary(**old) || looks_binary(*work)) {
        delta.operations.emplace_back(FileModify{relative, std::nullopt, std::move(*work), false});
        continue;
      }
      auto patch = semantic_diff::build_unified_file_diff(relative, text::lossy_utf8(**old), text::lossy_utf8(*work), 3);
      delta.operations.emplace_back(FileModify{relative, std::move(patch.diff), std::nullopt, false});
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
