#pragma once
// The history viewer's file views: blame of a file at HEAD, a file as it was
// at a revision, the files of a commit, and the patch of one file in a commit
// or between two revisions. All read-only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "environment/git_library.hpp"
#include "error/app_error.hpp"
#include "records/describe.hpp"

namespace quaverlin::environment {

struct BlameLine {
  std::uint32_t line_no = 0;  // in the file at HEAD, from 1
  std::string content;
  std::string oid;
  std::string short_oid;
  std::string author_name;
  std::string author_email;
  std::int64_t author_time = 0;
  std::uint32_t original_line_no = 0;  // in the file as that commit left it
  friend bool operator==(const BlameLine&, const BlameLine&) = default;
};
constexpr auto describe(records::tag<BlameLine>) {
  using R = BlameLine;
  return records::record<R>("BlameLine", records::field("line_no", &R::line_no), records::field("content", &R::content),
                            records::field("oid", &R::oid), records::field("short_oid", &R::short_oid),
                            records::field("author_name", &R::author_name),
                            records::field("author_email", &R::author_email),
                            records::field("author_time", &R::author_time),
                            records::field("original_line_no", &R::original_line_no));
}

struct FileContentAtRev {
  bool is_binary = false;
  std::optional<std::string> text;    // when not binary
  std::optional<std::string> base64;  // when binary
  std::uint64_t size = 0;
  friend bool operator==(const FileContentAtRev&, const FileContentAtRev&) = default;
};
constexpr auto describe(records::tag<FileContentAtRev>) {
  using R = FileContentAtRev;
  return records::record<R>("FileContentAtRev", records::field("is_binary", &R::is_binary),
                            records::field("text", &R::text), records::field("base64", &R::base64),
                            records::field("size", &R::size));
}

// One BlameLine per line of the committed file at HEAD ("\r\n" endings
// dropped, no empty line after a final line feed).
Result<std::vector<BlameLine>> blame_file_at_head(git_repository* repo, const std::string& file_path);

// The file at the commit `revision` resolves to; binary content as Base64.
// A file larger than files::kLargestFileSent is refused before it is read
// ("The file {} at {} is larger than {} bytes").
Result<FileContentAtRev> read_file_at_revision(git_repository* repo, const std::string& revision,
                                               const std::string& file_path);

// Paths of every blob of the commit's tree (files and symbolic links, not
// submodules), sorted by bytes.
Result<std::vector<std::string>> list_files_at_commit(git_repository* repo, const std::string& commit_id);

// The hunks of one path between the commit's first parent (none for a root
// commit) and the commit, 3 lines of context; a file the commit moved there
// against its old path, as the commit's file list pairs them. Lines as git
// prints them, with the end-of-file notices; bytes that are not UTF-8
// replaced; a binary file's change is git's one line "Binary files {} and {}
// differ". Empty when the commit did not change the path.
Result<std::string> get_commit_file_diff(git_repository* repo, const std::string& commit_id,
                                         const std::string& file_path);

// The hunks of one path from `base` to `head`, printed the same way; a file
// moved there against its old path, as `git diff -M` pairs them. Fails with
// "Cannot resolve ref '{}': {}" or "Not a commit ({}): {}" for a revision
// that names no commit, and not_found when neither holds the path.
Result<std::string> diff_file_between_refs(git_repository* repo, const std::string& base, const std::string& head,
                                           const std::string& file_path, std::uint32_t context_lines);

// The tree of the commit `revision` names, with the errors above.
Result<GitPtr<git_tree>> tree_of_revision(git_repository* repo, const std::string& revision);

}  // namespace quaverlin::environment
