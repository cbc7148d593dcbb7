#include "environment/index_at_capture.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "environment/worktree_objects.hpp"
#include "environment/zorv_path.hpp"
#include "files/fresh_file.hpp"
#include "files/read_regular_file.hpp"

namespace quaverlin::environment {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordName = "quaverlin-index-at-capture";
// The git folder is within the agent's reach: what stands at the record's
// name is read no further than a tree id and its line end.
constexpr std::size_t kRecordLimit = 256;

bool is_intended(const git_index_entry& entry) { return (entry.flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD) != 0; }

bool any_intended(git_index* index) {
  for (std::size_t i = 0; i < git_index_entrycount(index); ++i) {
    if (is_intended(*git_index_get_byindex(index, i))) return true;
  }
  return false;
}

GitPtr<git_tree> recorded_tree(git_repository* repo) {
  auto text = files::read_regular_file(index_at_capture_path(repo), "the index at the last capture", kRecordLimit);
  if (!text) return nullptr;
  std::string_view hex = *text;
  if (hex.ends_with('\n')) hex.remove_suffix(1);
  if (hex.size() != GIT_OID_HEXSZ) return nullptr;
  const std::string id_text(hex);
  git_oid id{};
  git_tree* raw = nullptr;
  if (git_oid_fromstr(&id, id_text.c_str()) != 0 || git_tree_lookup(&raw, repo, &id) != 0) {
    git_error_clear();
    return nullptr;
  }
  return GitPtr<git_tree>(raw);
}

}  // namespace

fs::path index_at_capture_path(git_repository* repo) {
  return fs::path(git_text(git_repository_path(repo))) / std::string(kRecordName);
}

std::optional<git_oid> user_index_tree(git_repository* repo, git_index* user_index) {
  if (git_index_has_conflicts(user_index)) return std::nullopt;
  const bool intended = any_intended(user_index);
  git_oid tree{};
  // The index's cache of trees serves for every folder it still covers, so
  // that an index nobody staged in costs nothing to tell from the record.
  if (!intended && git_index_write_tree_to(&tree, user_index, repo) == 0) {
    git_odb* raw_store = nullptr;
    if (git_repository_odb(&raw_store, repo) == 0) {
      const GitPtr<git_odb> store(raw_store);
      if (git_odb_exists(store.get(), &tree) == 1) return tree;
    }
  }
  git_error_clear();
  const int rc = intended ? write_worktree_index_tree(tree, repo, user_index, is_intended)
                          : write_worktree_index_tree(tree, repo, user_index);
  if (rc != 0) {
    git_error_clear();
    return std::nullopt;
  }
  return tree;
}

void record_index_at_capture(git_repository* repo, const std::optional<git_oid>& tree) {
  const fs::path path = index_at_capture_path(repo);
  std::error_code ec;
  if (!tree) {
    fs::remove(path, ec);
    return;
  }
  // A record that cannot be written goes: nothing reads as staged against
  // an older one.
  if (!files::replace_with_fresh_file(path, oid_hex(*tree) + "\n")) fs::remove(path, ec);
}

std::optional<std::vector<std::string>> paths_staged_since_capture(git_repository* repo, git_index* user) {
  const GitPtr<git_tree> recorded = recorded_tree(repo);
  if (!recorded) return std::nullopt;
  const auto now = user_index_tree(repo, user);
  if (!now) return std::nullopt;
  std::vector<std::string> paths;
  if (git_oid_equal(&*now, git_tree_id(recorded.get()))) return paths;
  git_tree* now_raw = nullptr;
  if (git_tree_lookup(&now_raw, repo, &*now) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  const GitPtr<git_tree> now_tree(now_raw);
  git_diff* raw = nullptr;
  if (git_diff_tree_to_tree(&raw, repo, recorded.get(), now_tree.get(), nullptr) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  const GitPtr<git_diff> diff(raw);
  for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    for (const char* path : {delta->old_file.path, delta->new_file.path}) {
      if (path == nullptr || is_zorv_path(path)) continue;
      // Added with intent to add: nothing of it is staged yet.
      if (const git_index_entry* entry = git_index_get_bypath(user, path, 0); entry && is_intended(*entry)) continue;
      paths.emplace_back(path);
    }
  }
  std::ranges::sort(paths);
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

int lay_staged_entries(git_index* index, git_index* user, const std::vector<std::string>& paths) {
  // Every path's entry goes first: a file staged where a folder was (or
  // the other way round) takes the place the removals leave.
  for (const auto& path : paths) {
    if (int rc = git_index_remove_bypath(index, path.c_str()); rc != 0) return rc;
  }
  for (const auto& path : paths) {
    const git_index_entry* entry = git_index_get_bypath(user, path.c_str(), 0);
    if (entry == nullptr) continue;
    if (int rc = git_index_add(index, entry); rc != 0) return rc;
  }
  return 0;
}

}  // namespace quaverlin::environment
