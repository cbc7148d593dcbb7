/*
 * Reads files of a commit straight from git's objects, with no need for a work tree. Collecting
 * walks a tree once and keeps its paths and id; read_base_file later reopens the repository and
 * finds that tree by id, so its answers stay the same when the branch moves on. read_branch_file
 * instead resolves the branch on each call and sees its current tip. No repository handle outlives
 * a call, as BaseTreeFiles holds plain values only.
 */
#include "environment/base_tree_files.hpp"

#include <fmt/format.h>

#include "environment/git_library.hpp"
#include "environment/repository.hpp"
#include "text/utf8.hpp"

namespace quaverlin::environment {
namespace {

// Opening for reads of objects: a failure is the library's own error.
Result<Repository> open_for_objects(const std::filesystem::path& folder) {
  ensure_git_library();
  git_repository* raw = nullptr;
  const std::string text = folder.string();
  // NO_SEARCH keeps the library from climbing to a parent folder and opening some enclosing
  // repository instead.
  if (int rc = git_repository_open_ext(&raw, text.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr); rc != 0) {
    return std::unexpected(git2_error(rc));
  }
  return Repository(raw);
}

// `out` is written only on success, while `rc_out` receives the code either way, so a caller can
// build its error text from it.
bool name_resolves(git_repository* repo, const std::string& ref, git_oid* out, int* rc_out = nullptr) {
  git_oid oid;
  int rc = git_reference_name_to_id(&oid, repo, ref.c_str());
  if (rc_out) *rc_out = rc;
  if (rc != 0) return false;
  if (out) *out = oid;
  return true;
}

Result<git_oid> resolve_branch(git_repository* repo, const std::string& branch) {
  std::string name = branch;
  // "origin/main" and "main" both try refs/remotes/origin/main, then refs/heads/main. Origin's
  // copy therefore wins even where the local branch has newer commits.
  if (name.size() >= 7 && name.starts_with("origin/")) name.erase(0, 7);
  git_oid oid;
  if (name_resolves(repo, "refs/remotes/origin/" + name, &oid)) return oid;
  int rc = 0;
  // Only this second lookup's code is kept, so the error text describes the failure under
  // refs/heads.
  if (name_resolves(repo, "refs/heads/" + name, &oid, &rc)) return oid;
  return std::unexpected(AppError::git(fmt::format("Branch '{}' not found: {}", branch, git2_error_text(rc))));
}

// The commit is released on return; the tree is an object of its own and stays valid for the
// caller.
Result<GitPtr<git_tree>> tree_of(git_repository* repo, const git_oid& commit_id) {
  git_commit* commit = nullptr;
  if (int rc = git_commit_lookup(&commit, repo, &commit_id); rc != 0) return std::unexpected(git2_error(rc));
  GitPtr<git_commit> owned(commit);
  git_tree* tree = nullptr;
  if (int rc = git_commit_tree(&tree, commit); rc != 0) return std::unexpected(git2_error(rc));
  return GitPtr<git_tree>(tree);
}

// The blob at `path` in `tree`; nothing when there is no such entry.
Result<std::optional<std::string>> blob_at(git_repository* repo, git_tree* tree, const std::string& path,
                                           bool missing_blob_is_nothing) {
  git_tree_entry* entry = nullptr;
  // Every lookup failure counts as an absent entry, not just "not found".
  if (git_tree_entry_bypath(&entry, tree, path.c_str()) != 0) return std::optional<std::string>();
  GitPtr<git_tree_entry> owned(entry);
  git_blob* blob = nullptr;
  // Also fails when the entry is a folder or a submodule, since its id names no blob; the flag
  // decides whether that is nothing or an error.
  if (int rc = git_blob_lookup(&blob, repo, git_tree_entry_id(entry)); rc != 0) {
    if (missing_blob_is_nothing) return std::optional<std::string>();
    return std::unexpected(git2_error(rc));
  }
  GitPtr<git_blob> blob_owned(blob);
  const auto* data = static_cast<const char*>(git_blob_rawcontent(blob));
  // The size comes from the blob, so content with NUL bytes is copied whole.
  return std::optional<std::string>(std::string(data, static_cast<std::size_t>(git_blob_rawsize(blob))));
}

int collect_blob(const char* root, const git_tree_entry* entry, void* payload) {
  // Returning 0 for a folder lets the walk go on into it; a positive value would skip its
  // contents.
  if (git_tree_entry_type(entry) != GIT_OBJECT_BLOB) return 0;
  std::string_view name = git_text(git_tree_entry_name(entry));
  if (!text::is_valid_utf8(name)) name = {};
  auto* files = static_cast<std::set<std::string>*>(payload);
  // The root is empty at the top level and otherwise ends in '/': "src/" and "a.c" give "src/a.c".
  // A name that is not valid UTF-8 adds nothing, leaving "src/".
  files->insert(std::string(git_text(root)) + std::string(name));
  return 0;
}

}  // namespace

Result<std::unique_ptr<BaseTreeFiles>> collect_tree_files(const std::filesystem::path& repository_folder,
                                                          const git_oid& commit_id) {
  auto repo = open_for_objects(repository_folder);
  if (!repo) return std::unexpected(repo.error());
  auto tree = tree_of(repo->get(), commit_id);
  if (!tree) return std::unexpected(tree.error());
  auto out = std::make_unique<BaseTreeFiles>();
  out->repository_folder = repository_folder;
  if (int rc = git_tree_walk(tree->get(), GIT_TREEWALK_PRE, collect_blob, &out->files); rc != 0) {
    return std::unexpected(AppError::git(fmt::format("Failed to walk base tree: {}", git2_error_text(rc))));
  }
  // Copied by value, because the tree it points into is freed on return.
  out->tree_id = *git_tree_id(tree->get());
  return out;
}

Result<std::unique_ptr<BaseTreeFiles>> collect_branch_tree_files(const std::filesystem::path& repository_folder,
                                                                 const std::string& branch) {
  auto repo = open_for_objects(repository_folder);
  if (!repo) return std::unexpected(repo.error());
  auto commit = resolve_branch(repo->get(), branch);
  if (!commit) return std::unexpected(commit.error());
  // The commit id is a plain value, so it carries over to the second repository handle opened
  // there.
  return collect_tree_files(repository_folder, *commit);
}

Result<std::optional<std::string>> read_base_file(const BaseTreeFiles& base, const std::string& path) {
  // Unlisted paths, folders among them, are answered without opening the repository.
  if (!base.files.contains(path)) return std::optional<std::string>();
  auto repo = open_for_objects(base.repository_folder);
  if (!repo) return std::unexpected(repo.error());
  git_tree* tree = nullptr;
  if (int rc = git_tree_lookup(&tree, repo->get(), &base.tree_id); rc != 0) return std::unexpected(git2_error(rc));
  GitPtr<git_tree> owned(tree);
  // A listed path whose blob cannot be loaded reads as nothing here, whereas read_branch_file
  // reports an error.
  return blob_at(repo->get(), tree, path, true);
}

Result<std::optional<std::string>> read_branch_file(const std::filesystem::path& repository_folder,
                                                    const std::string& branch, const std::string& path) {
  auto repo = open_for_objects(repository_folder);
  if (!repo) return std::unexpected(repo.error());
  auto commit = resolve_branch(repo->get(), branch);
  if (!commit) return std::unexpected(commit.error());
  auto tree = tree_of(repo->get(), *commit);
  if (!tree) return std::unexpected(tree.error());
  return blob_at(repo->get(), tree->get(), path, false);
}

// The name is used as given, with no "origin/" dropped: "origin/main" is tried as
// refs/remotes/origin/origin/main, then as refs/heads/origin/main.
bool resolve_branch_oid(const std::filesystem::path& repository_folder, const std::string& branch) {
  auto repo = open_for_objects(repository_folder);
  if (!repo) return false;
  return name_resolves(repo->get(), "refs/remotes/origin/" + branch, nullptr) ||
         name_resolves(repo->get(), "refs/heads/" + branch, nullptr);
}

}  // namespace quaverlin::environment
