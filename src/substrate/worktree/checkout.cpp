#include "substrate/worktree/checkout.hpp"

#include <expected>

#include <fmt/format.h>

#include "substrate/tree_names.hpp"

namespace quaverlin::substrate::worktree {

namespace fs = std::filesystem;
using environment::GitPtr;

namespace {

std::expected<void, std::string> screen(git_repository* repo, const git_tree* tree, const fs::path& dir,
                                        const std::string& prefix) {
  const std::size_t count = git_tree_entrycount(tree);
  for (std::size_t i = 0; i < count; ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(tree, i);
    const std::string name = git_tree_entry_name(entry);
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    if (!is_safe_tree_entry_name(name)) return std::unexpected(fmt::format("unsafe path in tree: {}", path));
    if (git_tree_entry_type(entry) != GIT_OBJECT_TREE) continue;
    const fs::path on_disk = dir / name;
    std::error_code ec;
    const auto status = fs::symlink_status(on_disk, ec);
    if (!ec && fs::is_symlink(status)) {
      fs::remove(on_disk, ec);
      if (ec) return std::unexpected(fmt::format("cannot remove symbolic link {}: {}", on_disk.string(), ec.message()));
    }
    git_tree* sub = nullptr;
    if (git_tree_lookup(&sub, repo, git_tree_entry_id(entry)) != 0) {
      return std::unexpected(fmt::format("cannot read tree {}", path));
    }
    GitPtr<git_tree> owned(sub);
    if (auto r = screen(repo, sub, on_disk, path); !r) return r;
  }
  return {};
}

}  // namespace

std::expected<void, std::string> screen_tree_for_worktree(git_repository* repo, const git_tree* tree,
                                                          const fs::path& workdir) {
  return screen(repo, tree, workdir, "");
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

int checkout_forced(git_repository* repo, const git_object* target, std::string& screen_error) {
  git_object* peeled = nullptr;
  if (int rc = git_object_peel(&peeled, target, GIT_OBJECT_TREE); rc != 0) return rc;
  GitPtr<git_object> tree(peeled);
  const char* workdir = git_repository_workdir(repo);
  if (workdir != nullptr) {
    if (auto r = screen_tree_for_worktree(repo, reinterpret_cast<git_tree*>(peeled), workdir); !r) {
      screen_error = r.error();
      return -1;
    }
  }
  git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
  options.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_REMOVE_UNTRACKED;
  return git_checkout_tree(repo, target, &options);
}

}  // namespace quaverlin::substrate::worktree
