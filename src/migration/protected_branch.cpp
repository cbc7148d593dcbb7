/*
 * Decides whether a session's branch is one of its project's base branches. The session's own base
 * branch is compared first; after that the project's bare repository is opened and its list of
 * base branches is built. That list joins the names in the project's committed configuration with
 * conventional branch names found in the repository, which fill the gaps. The configuration is
 * read straight from git objects, so no checkout is needed.
 */
#include "migration/protected_branch.hpp"

#include <algorithm>

#include "environment/git_library.hpp"
#include "environment/repository.hpp"
#include "migration/repo_paths.hpp"
#include "records/record.hpp"

namespace quaverlin::migration {
namespace {

using environment::GitPtr;

struct MigrationProjectGitConfig {
  std::optional<std::string> development_branch;
  std::optional<std::string> production_branch;
};

// The development branch is also accepted under the key base_branch.
constexpr auto describe(records::tag<MigrationProjectGitConfig>) {
  using R = MigrationProjectGitConfig;
  return records::record<R>("MigrationProjectGitConfig",
                            records::field("development_branch", &R::development_branch).alias("base_branch"),
                            records::field("production_branch", &R::production_branch));
}

struct MigrationProjectConfig {
  std::optional<MigrationProjectGitConfig> git;
};

constexpr auto describe(records::tag<MigrationProjectConfig>) {
  using R = MigrationProjectConfig;
  return records::record<R>("MigrationProjectConfig", records::field("git", &R::git));
}

// A configuration file far beyond any real one is not read.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

// Keeps the order of first insertion, which matters because callers take the front of the list as
// the development branch.
void push_unique_name(std::vector<std::string>& names, std::string name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

// Walks from the ref to its commit, tree, entry and blob. A missing step, a blob above the size
// limit, a blank text or YAML that does not fit the record all give nullopt, which the caller
// treats as no configuration at this ref.
std::optional<MigrationProjectConfig> read_config_at(git_repository* repo, const char* ref) {
  git_oid oid;
  if (git_reference_name_to_id(&oid, repo, ref) != 0) return std::nullopt;
  git_commit* raw_commit = nullptr;
  if (git_commit_lookup(&raw_commit, repo, &oid) != 0) return std::nullopt;
  GitPtr<git_commit> commit(raw_commit);
  git_tree* raw_tree = nullptr;
  if (git_commit_tree(&raw_tree, commit.get()) != 0) return std::nullopt;
  GitPtr<git_tree> tree(raw_tree);
  git_tree_entry* raw_entry = nullptr;
  if (git_tree_entry_bypath(&raw_entry, tree.get(), ".zorv/project.yaml") != 0) return std::nullopt;
  GitPtr<git_tree_entry> entry(raw_entry);
  if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) return std::nullopt;
  git_blob* raw_blob = nullptr;
  if (git_blob_lookup(&raw_blob, repo, git_tree_entry_id(entry.get())) != 0) return std::nullopt;
  GitPtr<git_blob> blob(raw_blob);
  const auto size = static_cast<std::size_t>(git_blob_rawsize(blob.get()));
  if (size > kMaxConfigBytes) return std::nullopt;
  // The view points into the blob's memory and is valid while blob lives, so parsing has to finish
  // inside this function.
  const std::string_view text(static_cast<const char*>(git_blob_rawcontent(blob.get())), size);
  // An empty document reads as no section; no document at all is unreadable.
  if (trim_text(text).empty()) return std::nullopt;
  auto config = records::from_yaml<MigrationProjectConfig>(text);
  if (!config) return std::nullopt;
  return std::move(*config);
}

// A value of blanks counts as not set, so the fallback names apply to it too.
std::optional<std::string> configured(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const auto trimmed = trim_text(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

bool branch_exists_in_bare_repo(git_repository* repo, std::string_view name) {
  git_oid oid;
  const std::string local = "refs/heads/" + std::string(name);
  if (git_reference_name_to_id(&oid, repo, local.c_str()) == 0) return true;
  const std::string remote = "refs/remotes/origin/" + std::string(name);
  return git_reference_name_to_id(&oid, repo, remote.c_str()) == 0;
}

// The fallback holds at most one name from each group. With develop and main present it is
// [develop, main]; with just master it is [master], since the second find is a duplicate.
std::vector<std::string> project_base_branches(git_repository* repo) {
  std::vector<std::string> fallback;
  for (const char* name : {"develop", "dev", "main", "master"}) {
    if (branch_exists_in_bare_repo(repo, name)) {
      fallback.emplace_back(name);
      break;
    }
  }
  for (const char* name : {"main", "master"}) {
    if (branch_exists_in_bare_repo(repo, name)) {
      push_unique_name(fallback, name);
      break;
    }
  }
  // Origin's configuration is tried before the local branch, and the first one that yields a name
  // decides; the two are not merged.
  for (const char* ref : {"refs/remotes/origin/quaverlin/config", "refs/heads/quaverlin/config"}) {
    const auto config = read_config_at(repo, ref);
    if (!config) continue;
    if (!config->git) {
      if (!fallback.empty()) return fallback;
      continue;
    }
    std::vector<std::string> list;
    auto development = configured(config->git->development_branch);
    // Each missing setting is filled separately. With development_branch "trunk", no production
    // branch and the fallback [develop, main], the result is [trunk, main], and develop is not in
    // it.
    if (!development && !fallback.empty()) development = fallback.front();
    auto production = configured(config->git->production_branch);
    if (!production) {
      for (const auto& name : fallback) {
        if (name == "main" || name == "master") {
          production = name;
          break;
        }
      }
    }
    if (development) push_unique_name(list, *development);
    if (production) push_unique_name(list, *production);
    if (!list.empty()) return list;
  }
  return fallback;
}

// The comparison is exact after trimming, case included. The result is also false when the clone
// URL is absent or unparsable or the repository cannot be opened, so false can mean that no list
// was available.
bool session_branch_is_protected(const std::optional<std::string>& clone_url, const std::filesystem::path& home,
                                 const std::optional<std::string>& base_branch, std::string_view branch_name) {
  const auto branch = trim_text(branch_name);
  if (branch.empty()) return false;
  if (base_branch && trim_text(*base_branch) == branch) return true;
  if (!clone_url) return false;
  const auto parts = parse_clone_url(*clone_url);
  if (!parts) return false;
  auto repo = environment::open_repository(join_repo_path_case_insensitive(home, parts->owner, parts->name));
  if (!repo) return false;
  const auto list = project_base_branches(repo->get());
  return std::find(list.begin(), list.end(), branch) != list.end();
}

}  // namespace quaverlin::migration
