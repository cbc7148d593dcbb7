#include "environment/staged_since_capture.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "environment/index_at_capture.hpp"
#include "environment/repository.hpp"
#include "files/stamp_cache.hpp"

namespace quaverlin::environment {

namespace {

namespace fs = std::filesystem;

// How the entry the user staged at a path (none: removed) stands against
// HEAD's, as git marks it: no bit when they are alike.
unsigned staged_bits(const git_index_entry* staged, const git_tree_entry* head) {
  if (staged == nullptr) return head != nullptr ? GIT_STATUS_INDEX_DELETED : 0;
  if (head == nullptr) return GIT_STATUS_INDEX_NEW;
  const unsigned head_mode = git_tree_entry_filemode(head);
  if (staged->mode == head_mode && git_oid_equal(&staged->id, git_tree_entry_id(head))) return 0;
  constexpr unsigned kKind = 0170000;  // file, link or commit
  return (staged->mode & kKind) == (head_mode & kKind) ? GIT_STATUS_INDEX_MODIFIED : GIT_STATUS_INDEX_TYPECHANGE;
}

struct KeptMarks {
  git_oid head_tree{};
  std::vector<StatusEntry> marks;
};

files::StampCache<KeptMarks>& kept_marks() {
  static files::StampCache<KeptMarks> kept(64);
  return kept;
}

// The marks as the user's index at `user_path` stands now against
// `head_tree`; none when they cannot be told.
std::optional<std::vector<StatusEntry>> read_marks(git_repository* repo, const fs::path& user_path,
                                                   const git_oid& head_tree) {
  git_index* user_raw = nullptr;
  if (git_index_open(&user_raw, user_path.c_str()) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  const GitPtr<git_index> user(user_raw);
  const auto paths = paths_staged_since_capture(repo, user.get());
  if (!paths) return std::nullopt;
  std::vector<StatusEntry> marks;
  if (paths->empty()) return marks;
  git_tree* tree_raw = nullptr;
  if (git_tree_lookup(&tree_raw, repo, &head_tree) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  const GitPtr<git_tree> tree(tree_raw);
  for (const auto& path : *paths) {
    git_tree_entry* head_raw = nullptr;
    if (git_tree_entry_bypath(&head_raw, tree.get(), path.c_str()) != 0) git_error_clear();
    const GitPtr<git_tree_entry> head(head_raw);
    if (const unsigned bits = staged_bits(git_index_get_bypath(user.get(), path.c_str(), 0), head.get()); bits != 0) {
      marks.emplace_back(path, bits);
    }
  }
  return marks;
}

}  // namespace

std::vector<StatusEntry> staged_since_capture_marks(git_repository* repo,
                                                    std::chrono::system_clock::time_point read_from) {
  // Without a record nothing reads as staged: the user's index is not read.
  const fs::path record = index_at_capture_path(repo);
  std::error_code ec;
  if (!fs::exists(record, ec)) return {};
  const auto head_tree = rev_parse_oid(repo, "HEAD^{tree}");
  if (!head_tree) return {};
  const fs::path folder(git_text(git_repository_path(repo)));
  const std::string key = folder.string();
  if (const auto kept = kept_marks().find_current(key); kept && git_oid_equal(&kept->value.head_tree, &*head_tree)) {
    return kept->value.marks;
  }
  const fs::path user_path = folder / "index";
  auto marks = read_marks(repo, user_path, *head_tree);
  if (!marks) return {};
  // Only an answer that was told is kept: one that could not be (a record
  // naming a tree not in the store yet) is asked again.
  if (auto stamped = files::settled_stamps({{user_path}, {record, true}}, read_from)) {
    kept_marks().keep(key, std::move(*stamped), KeptMarks{*head_tree, *marks});
  }
  return std::move(*marks);
}

}  // namespace quaverlin::environment
