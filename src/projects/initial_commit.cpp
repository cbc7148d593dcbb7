#include "projects/initial_commit.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "environment/git_library.hpp"
#include "environment/push.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"

namespace quaverlin::projects {

namespace {

auto log() { return logging::logger(kProjectLogTarget); }

std::string head_branch_name(git_repository* repo) {
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, repo, "HEAD") != 0) return "main";
  environment::GitPtr<git_reference> head(raw);
  if (git_reference_type(head.get()) != GIT_REFERENCE_SYMBOLIC) return "main";
  std::string_view target = git_reference_symbolic_target(head.get());
  if (!target.starts_with("refs/heads/") || target.size() == 11) return "main";
  return std::string(target.substr(11));
}

}  // namespace

void ensure_repo_has_initial_commit(const std::filesystem::path& folder, const environment::ForgeTokenLookup& tokens) {
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) return;
  auto opened = environment::open_repository(folder);
  if (!opened) return;
  git_repository* repo = opened->get();
  if (environment::get_head_oid(repo)) return;

  const std::string branch = head_branch_name(repo);
  const auto where = folder.string();
  git_oid blob_id;
  if (int rc = git_blob_create_from_buffer(&blob_id, repo, "", 0); rc != 0) {
    log()->warn("ensure_repo_has_initial_commit: failed to write blob for {}: {}", where,
                environment::git2_error_text(rc));
    return;
  }
  git_treebuilder* raw_builder = nullptr;
  git_oid tree_id;
  int rc = git_treebuilder_new(&raw_builder, repo, nullptr);
  environment::GitPtr<git_treebuilder> builder(raw_builder);
  if (rc == 0) rc = git_treebuilder_insert(nullptr, builder.get(), ".gitignore", &blob_id, GIT_FILEMODE_BLOB);
  if (rc == 0) rc = git_treebuilder_write(&tree_id, builder.get());
  if (rc != 0) {
    log()->warn("ensure_repo_has_initial_commit: failed to build tree for {}: {}", where,
                environment::git2_error_text(rc));
    return;
  }
  git_tree* raw_tree = nullptr;
  if (rc = git_tree_lookup(&raw_tree, repo, &tree_id); rc != 0) {
    log()->warn("ensure_repo_has_initial_commit: failed to find tree for {}: {}", where,
                environment::git2_error_text(rc));
    return;
  }
  environment::GitPtr<git_tree> tree(raw_tree);
  auto signature = environment::commit_signature(repo);
  if (!signature) {
    log()->warn("ensure_repo_has_initial_commit: failed to build signature for {}: {}", where,
                signature.error().display());
    return;
  }
  git_oid commit_id;
  if (rc = git_commit_create(&commit_id, repo, nullptr, signature->get(), signature->get(), nullptr,
                             "Initial commit", tree.get(), 0, nullptr);
      rc != 0) {
    log()->warn("ensure_repo_has_initial_commit: commit failed for {}: {}", where, environment::git2_error_text(rc));
    return;
  }
  git_commit* raw_commit = nullptr;
  if (rc = git_commit_lookup(&raw_commit, repo, &commit_id); rc != 0) {
    log()->warn("ensure_repo_has_initial_commit: failed to find commit for {}: {}", where,
                environment::git2_error_text(rc));
    return;
  }
  environment::GitPtr<git_commit> commit(raw_commit);
  git_reference* raw_ref = nullptr;
  if (rc = git_branch_create(&raw_ref, repo, branch.c_str(), commit.get(), 1); rc != 0) {
    log()->warn("ensure_repo_has_initial_commit: failed to create branch {} for {}: {}", branch, where,
                environment::git2_error_text(rc));
    return;
  }
  git_reference_free(raw_ref);
  if (rc = git_repository_set_head(repo, ("refs/heads/" + branch).c_str()); rc != 0) {
    log()->warn("ensure_repo_has_initial_commit: failed to set HEAD to {} for {}: {}", branch, where,
                environment::git2_error_text(rc));
  }
  char short_id[9] = {};
  git_oid_tostr(short_id, sizeof short_id, &commit_id);
  log()->info("ensure_repo_has_initial_commit: created Initial commit {} on {} for {}", short_id, branch, where);

  std::vector<std::string> branches{branch};
  // A repository without any branch has no development branch to detect:
  // it is "main".
  if (branch != "main") {
    raw_ref = nullptr;
    if (environment::local_branch_exists(repo, "main")) {
      branches.push_back("main");
    } else if (rc = git_branch_create(&raw_ref, repo, "main", commit.get(), 0); rc == 0) {
      git_reference_free(raw_ref);
      branches.push_back("main");
    } else {
      log()->warn("ensure_repo_has_initial_commit: failed to create branch main for {}: {}", where,
                  environment::git2_error_text(rc));
    }
  }
  if (!environment::has_origin_remote(repo)) return;
  for (const auto& name : branches) {
    if (auto pushed = environment::push_branch(repo, name, tokens, environment::PushMode::fast_forward); !pushed) {
      log()->warn("ensure_repo_has_initial_commit: failed to push branch {} for {}: {}", name, where,
                  pushed.error().display());
    }
  }
}

}  // namespace quaverlin::projects
