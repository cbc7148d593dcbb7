#pragma once
// One commit with its metadata and the files it changed against its first
// parent, with line counts, for the history viewer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "environment/git_library.hpp"
#include "error/app_error.hpp"
#include "records/describe.hpp"

namespace quaverlin::environment {

struct CommitFileChange {
  std::string path;
  std::optional<std::string> old_path;  // only for "renamed"
  // "added", "deleted", "modified", "renamed", "copied" or "unknown".
  std::string status;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  bool is_binary = false;
  friend bool operator==(const CommitFileChange&, const CommitFileChange&) = default;
};
constexpr auto describe(records::tag<CommitFileChange>) {
  using R = CommitFileChange;
  return records::record<R>("CommitFileChange", records::field("path", &R::path),
                            records::field("old_path", &R::old_path), records::field("status", &R::status),
                            records::field("additions", &R::additions), records::field("deletions", &R::deletions),
                            records::field("is_binary", &R::is_binary));
}

struct CommitDetail {
  std::string oid;
  std::string message;
  std::string author_name;
  std::string author_email;
  std::int64_t author_time = 0;
  std::string committer_name;
  std::string committer_email;
  std::int64_t committer_time = 0;
  std::vector<std::string> parent_oids;
  std::vector<CommitFileChange> files;
};
constexpr auto describe(records::tag<CommitDetail>) {
  using R = CommitDetail;
  return records::record<R>(
      "CommitDetail", records::field("oid", &R::oid), records::field("message", &R::message),
      records::field("author_name", &R::author_name), records::field("author_email", &R::author_email),
      records::field("author_time", &R::author_time), records::field("committer_name", &R::committer_name),
      records::field("committer_email", &R::committer_email), records::field("committer_time", &R::committer_time),
      records::field("parent_oids", &R::parent_oids), records::field("files", &R::files));
}

// The changes from `old_tree` (null: an empty tree) to `new_tree`, a moved
// file paired with its old path as `git diff -M` pairs them: at 50%
// similarity, no copies. A path whose kind changed (file, link, submodule)
// is one type-change delta.
Result<GitPtr<git_diff>> diff_trees_pairing_moves(git_repository* repo, git_tree* old_tree, git_tree* new_tree,
                                                  std::uint32_t context_lines = 3);
// The delta of `diff` that moved a file to `new_path`, if one did.
std::optional<std::size_t> delta_moved_to(git_diff* diff, std::string_view new_path);
// The path the file at `new_path` moved from between the trees, as
// diff_trees_pairing_moves pairs them; none when it did not move (it is
// then at the same path in both, or new, or gone).
Result<std::optional<std::string>> moved_from(git_repository* repo, git_tree* old_tree, git_tree* new_tree,
                                              const std::string& new_path);

// The commit's changes against its first parent (every file added for a root
// commit), a moved file paired with its old path as git show pairs them.
Result<GitPtr<git_diff>> diff_against_first_parent(git_repository* repo, git_commit* commit);

// The commit `oid` names (40 hexadecimal characters) and its changes as
// diff_against_first_parent finds them. A binary file's change counts no
// lines.
Result<CommitDetail> get_commit_detail(git_repository* repo, const std::string& oid);

}  // namespace quaverlin::environment
