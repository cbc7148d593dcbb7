#include "projects/initial_commit.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "environment/branch_strategies.hpp"
#include "environment/git_library.hpp"
#include "environment/push.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "projects/config_branch.hpp"
#include "projects/forge_account.hpp"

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

std::optional<project_config::ProjectGitConfig> configured_git_section(const std::filesystem::path& folder,
                                                                        git_repository* repo) {
  auto config = load_project_config(folder);
  if (config && *config) return (*config)->git;
  auto fetched = environment::read_blob_at_revision(repo, std::string(kOriginConfigRef), std::string(kConfigFile));
  if (!fetched || !*fetched) return std::nullopt;
  auto decoded = project_config::decode_project_config(**fetched);
  return decoded ? decoded->git : std::nullopt;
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
  // The project's base branches, read before any branch exists: the
  // configuration branch (the local one, else origin's just fetched) may name
  // them; otherwise nothing can be detected yet and the development branch
  // is "main".
  const auto git_config = configured_git_section(folder, repo);
  const auto candidates =
      environment::project_base_branch_candidates(environment::resolve_project_git_branches(nullptr, git_config));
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
  for (const auto& candidate : candidates) {
    if (std::find(branches.begin(), branches.end(), candidate) != branches.end()) continue;
    if (environment::local_branch_exists(repo, candidate)) {
      branches.push_back(candidate);
      continue;
    }
    raw_ref = nullptr;
    if (rc = git_branch_create(&raw_ref, repo, candidate.c_str(), commit.get(), 0); rc == 0) {
      git_reference_free(raw_ref);
      branches.push_back(candidate);
    } else {
      log()->warn("ensure_repo_has_initial_commit: failed to create branch {} for {}: {}", candidate, where,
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

void ensure_project_initial_commit(app::AppState& state, const db::Project& project) {
  // Nearly always there is a commit: then no account is read, and no token
  // is renewed, for nothing.
  if (auto repo = environment::open_repository(project.path); !repo || environment::get_head_oid(repo->get())) return;
  environment::ForgeTokenLookup tokens;
  if (project.forge_token_id) {
    // Best effort like the commit: an account that cannot be read or renewed
    // leaves the stored token, or none.
    if (auto account = find_forge_account(state, *project.forge_token_id, RenewalFailure::use_stored)) {
      tokens = push_tokens_of(*account);
    }
  }
  ensure_repo_has_initial_commit(project.path, tokens);
}

}  // namespace quaverlin::projects
