#pragma once
// The history viewer's logs: pages of the commit history (optionally of one
// branch, optionally filtered by a search text) and of the commits that
// changed one path, each commit labelled with the refs pointing at it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "environment/git_library.hpp"
#include "environment/tags.hpp"
#include "error/app_error.hpp"
#include "records/describe.hpp"

namespace quaverlin::environment {

struct CommitLogEntry {
  std::string oid;
  std::string short_oid;
  std::string message;  // the full message; empty when not valid UTF-8
  std::string author_name;
  std::string author_email;
  std::int64_t author_time = 0;  // seconds since the epoch, as stored
  std::vector<std::string> parent_oids;
  std::vector<std::string> refs;
  friend bool operator==(const CommitLogEntry&, const CommitLogEntry&) = default;
};
constexpr auto describe(records::tag<CommitLogEntry>) {
  using R = CommitLogEntry;
  return records::record<R>("CommitLogEntry", records::field("oid", &R::oid), records::field("short_oid", &R::short_oid),
                            records::field("message", &R::message), records::field("author_name", &R::author_name),
                            records::field("author_email", &R::author_email),
                            records::field("author_time", &R::author_time),
                            records::field("parent_oids", &R::parent_oids), records::field("refs", &R::refs));
}

struct CommitLogPage {
  std::vector<CommitLogEntry> commits;
  std::uint64_t total_count = 0;  // every commit of the walk that passes the filter
  bool has_more = false;
};
constexpr auto describe(records::tag<CommitLogPage>) {
  using R = CommitLogPage;
  return records::record<R>("CommitLogPage", records::field("commits", &R::commits),
                            records::field("total_count", &R::total_count), records::field("has_more", &R::has_more));
}

// Labels of local branches, origin's and other remote-tracking branches, tags
// ("tag: <name>") and "HEAD", by commit id; the system's own branches left out.
RefLabels collect_ref_labels(git_repository* repo);

// One page of the history of `branch` (resolved as resolve_named_ref_oid
// does), else of HEAD and every ref except the system's own branches, newest
// first in topological order. `search` matches the message or the author name
// (any case) or a prefix of the id.
Result<CommitLogPage> get_commit_log(git_repository* repo, std::uint64_t offset, std::uint64_t limit,
                                     const std::optional<std::string>& branch, const std::optional<std::string>& search);

// One page of the commits reachable from HEAD that changed `path` (a file or
// a folder) against their first parent; renames are not followed.
Result<CommitLogPage> get_file_log(git_repository* repo, const std::string& path, std::uint64_t offset,
                                   std::uint64_t limit);

}  // namespace quaverlin::environment
