#include "environment/copied_files.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "environment/git_library.hpp"
#include "environment/repository.hpp"
#include "files/fresh_file.hpp"
#include "files/read_regular_file.hpp"
#include "runtime/keyed_mutex.hpp"

namespace quaverlin::environment {

namespace fs = std::filesystem;

namespace {

// Paths separated by NUL bytes, which no path holds.
constexpr std::string_view kListName = "quaverlin-copied-files";

fs::path list_path(git_repository* repo) {
  return fs::path(std::string(git_text(git_repository_path(repo)))) / std::string(kListName);
}

// The git folder is within the agent's reach: the list is never read
// through a link nor without end.
constexpr std::size_t kListLimit = 16 * 1024 * 1024;

std::set<std::string, std::less<>> read_list(const fs::path& path) {
  std::set<std::string, std::less<>> out;
  auto text = files::read_regular_file(path, "the list of copied files", kListLimit);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    if (end == std::string_view::npos) break;  // a last entry cut short is none
    if (end > 0) out.emplace(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  return out;
}

// Written whole beside the list, as a file made anew under a name no other
// writer uses, and renamed over it, so a capture never reads half a list.
Result<void> write_list(const fs::path& path, const std::set<std::string, std::less<>>& entries) {
  std::string text;
  for (const auto& entry : entries) {
    text += entry;
    text += '\0';
  }
  return files::replace_with_fresh_file(path, text);
}

// Changes of one list follow one another: two at once (a session's seeding
// and a sync into its worktree) would each write back what they read, and
// the copy whose entry is lost would then be captured as the session's work.
runtime::KeyedMutex<std::string>& list_writers() {
  static runtime::KeyedMutex<std::string> writers;
  return writers;
}

template <class Change>
Result<void> change_list(const fs::path& worktree, Change change) {
  auto repo = open_repository(worktree);
  if (!repo) return fail(repo.error());
  const fs::path path = list_path(repo->get());
  const auto turn = list_writers().lock(path.lexically_normal().string());
  auto entries = read_list(path);
  if (!change(entries)) return {};
  return write_list(path, entries);
}

}  // namespace

Result<void> record_copied_file(const fs::path& worktree, std::string_view relative) {
  return change_list(worktree, [&](auto& entries) { return entries.emplace(relative).second; });
}

Result<void> forget_copied_file(const fs::path& worktree, std::string_view relative) {
  return change_list(worktree, [&](auto& entries) { return entries.erase(std::string(relative)) > 0; });
}

std::set<std::string, std::less<>> copied_files(git_repository* repo) { return read_list(list_path(repo)); }

bool tree_holds(git_tree* tree, const std::string& path) {
  git_tree_entry* entry = nullptr;
  if (tree == nullptr || git_tree_entry_bypath(&entry, tree, path.c_str()) != 0) {
    git_error_clear();
    return false;
  }
  GitPtr<git_tree_entry> held(entry);
  return true;
}

std::vector<std::string> copies_the_tree_lacks(git_repository* repo, git_tree* tree) {
  std::vector<std::string> out;
  for (const auto& path : copied_files(repo)) {
    if (!tree_holds(tree, path)) out.push_back(path);
  }
  return out;
}

std::set<std::string, std::less<>> copies_head_lacks(git_repository* repo) {
  auto listed = copied_files(repo);
  if (listed.empty()) return listed;
  git_object* tree = nullptr;
  if (git_revparse_single(&tree, repo, "HEAD^{tree}") != 0) {
    git_error_clear();
    return listed;
  }
  GitPtr<git_object> owned(tree);
  std::erase_if(listed, [&](const std::string& path) { return tree_holds(reinterpret_cast<git_tree*>(tree), path); });
  return listed;
}

bool is_copied_file(const fs::path& worktree, std::string_view relative) {
  auto repo = open_repository(worktree);
  return repo && copied_files(repo->get()).contains(relative);
}

bool head_holds_file(const fs::path& worktree, std::string_view relative) {
  auto repo = open_repository(worktree);
  if (!repo) return false;
  git_object* tree = nullptr;
  if (git_revparse_single(&tree, repo->get(), "HEAD^{tree}") != 0) {
    git_error_clear();
    return false;
  }
  GitPtr<git_object> owned(tree);
  git_tree_entry* entry = nullptr;
  const std::string path(relative);
  if (git_tree_entry_bypath(&entry, reinterpret_cast<git_tree*>(tree), path.c_str()) != 0) {
    git_error_clear();
    return false;
  }
  GitPtr<git_tree_entry> held(entry);
  return git_tree_entry_type(entry) == GIT_OBJECT_BLOB;
}

}  // namespace quaverlin::environment
