#include "substrate/worktree/staging.hpp"

#include <string>
#include <vector>

#include "environment/head_index.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "substrate/refs.hpp"
#include "substrate/workspace/workspace_status.hpp"

namespace quaverlin::substrate::worktree {

using environment::GitPtr;

namespace {

// The tree of the user's index as git writes it: an entry marked
// intent-to-add has no content staged yet and stays out (the library would
// write it as an empty file, which a restore would then stage).
int staging_tree(git_oid& out, git_repository* repo, git_index* index) {
  const std::size_t count = git_index_entrycount(index);
  std::size_t intended = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if ((git_index_get_byindex(index, i)->flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD) != 0) ++intended;
  }
  if (intended == 0) return git_index_write_tree(&out, index);
  git_index* raw = nullptr;
  if (int rc = git_index_new(&raw); rc != 0) return rc;
  GitPtr<git_index> staged(raw);
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(index, i);
    if ((entry->flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD) != 0) continue;
    if (int rc = git_index_add(staged.get(), entry); rc != 0) return rc;
  }
  return git_index_write_tree_to(&out, staged.get(), repo);
}

}  // namespace

void keep_user_staging(git_repository* repo, const std::string& ref_name, const git_commit* parent,
                       const git_oid& same_as) {
  auto warn = [&](int rc) {
    logging::logger("quaverlin_lib::substrate::worktree")
        ->warn("substrate capture: could not keep the staging of {}: {}", ref_name, environment::git2_error_text(rc));
  };
  git_index* raw = nullptr;
  if (int rc = git_repository_index(&raw, repo); rc != 0) return warn(rc);
  GitPtr<git_index> index(raw);
  git_index_read(index.get(), 0);
  // Nothing to keep: a staging kept by an earlier capture of the same work
  // (which is taken again as it was) must not come back with it.
  auto drop_earlier = [&] {
    if (git_reference_remove(repo, ref_name.c_str()) != 0) git_error_clear();
  };
  if (git_index_has_conflicts(index.get())) return drop_earlier();
  git_oid tree_id{};
  if (int rc = staging_tree(tree_id, repo, index.get()); rc != 0) return warn(rc);
  if (git_oid_equal(&tree_id, &same_as)) return drop_earlier();
  git_tree* tree_raw = nullptr;
  if (int rc = git_tree_lookup(&tree_raw, repo, &tree_id); rc != 0) return warn(rc);
  GitPtr<git_tree> tree(tree_raw);
  auto signature = repository_signature(repo);
  if (!signature) return;
  git_oid commit{};
  const git_commit* parents[] = {parent};
  if (int rc = git_commit_create(&commit, repo, nullptr, signature.get(), signature.get(), nullptr, "index\n", tree.get(),
                                 1, parents);
      rc != 0) {
    return warn(rc);
  }
  git_reference* ref = nullptr;
  if (int rc = git_reference_create(&ref, repo, ref_name.c_str(), &commit, 1, "substrate capture: staging"); rc != 0) {
    return warn(rc);
  }
  git_reference_free(ref);
}

std::optional<git_oid> kept_staging_tree(git_repository* repo, const std::string& ref_name) {
  if (ref_name.empty()) return std::nullopt;
  git_object* obj = nullptr;
  if (git_revparse_single(&obj, repo, (ref_name + "^{tree}").c_str()) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  GitPtr<git_object> tree(obj);
  return *git_object_id(obj);
}

namespace {

// `repo`'s index set to `tree`, its `.zorv` entries kept; `reread` reads
// the index file first, which another handle may have written.
int index_at_tree(git_repository* repo, const git_oid& staged, git_index* on_disk, bool reread) {
  git_tree* raw_tree = nullptr;
  if (int rc = git_tree_lookup(&raw_tree, repo, &staged); rc != 0) return rc;
  GitPtr<git_tree> tree(raw_tree);
  git_index* raw = nullptr;
  if (int rc = git_repository_index(&raw, repo); rc != 0) return rc;
  GitPtr<git_index> index(raw);
  if (int rc = git_index_read(index.get(), reread ? 1 : 0); rc != 0) return rc;
  std::vector<git_index_entry> zorv;
  std::vector<std::string> zorv_paths;
  for (std::size_t i = 0; i < git_index_entrycount(index.get()); ++i) {
    const git_index_entry* entry = git_index_get_byindex(index.get(), i);
    if (workspace::is_zorv_path(entry->path)) {
      zorv.push_back(*entry);
      zorv_paths.emplace_back(entry->path);
    }
  }
  for (std::size_t i = 0; i < zorv.size(); ++i) zorv[i].path = zorv_paths[i].c_str();
  if (int rc = git_index_read_tree(index.get(), tree.get()); rc != 0) return rc;
  if (on_disk != nullptr && git_index_path(on_disk) != nullptr) {
    if (auto written = environment::index_written_at(git_index_path(on_disk))) {
      if (int rc = environment::take_file_times(index.get(), on_disk, *written); rc != 0) return rc;
    }
  }
  for (const auto& entry : zorv) {
    if (int rc = git_index_add(index.get(), &entry); rc != 0) return rc;
  }
  return git_index_write(index.get());
}

}  // namespace

int write_user_index(git_repository* repo, const git_oid& staged, git_index* on_disk) {
  return index_at_tree(repo, staged, on_disk, true);
}

int keep_capture_index_at(git_repository* capture_repo, const git_oid& checked_out) {
  return index_at_tree(capture_repo, checked_out, nullptr, false);
}

}  // namespace quaverlin::substrate::worktree
